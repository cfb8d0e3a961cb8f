#pragma once

#include <QFile>
#include <QImage>
#include <QString>

#include <atomic>
#include <thread>

namespace yorv::test {

// Reads an image file over and over on a thread of its own while it lives,
// as a view painting it would: once the file has first been read whole, it
// notes every look that found it missing or unreadable.
class ImageFileWatch {
public:
    explicit ImageFileWatch(QString path) : m_path(std::move(path)), m_reader([this] { watch(); }) {}
    ~ImageFileWatch() { stop(); }
    ImageFileWatch(const ImageFileWatch&) = delete;
    ImageFileWatch& operator=(const ImageFileWatch&) = delete;

    void stop()
    {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
    }

    bool appeared() const { return m_appeared.load(); }
    int lapses() const { return m_lapses.load(); }
    int looks() const { return m_looks.load(); }

private:
    void watch()
    {
        while (!m_stop) {
            const bool readable = QFile::exists(m_path) && !QImage(m_path).isNull();
            if (readable)
                m_appeared = true;
            else if (m_appeared)
                ++m_lapses;
            ++m_looks;
            std::this_thread::yield();
        }
    }

    QString m_path;
    std::atomic_bool m_stop{false};
    std::atomic_bool m_appeared{false};
    std::atomic<int> m_lapses{0};
    std::atomic<int> m_looks{0};
    std::thread m_reader;
};

} // namespace yorv::test
