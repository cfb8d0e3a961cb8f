#pragma once

#include <QFile>
#include <QString>

#include <sys/inotify.h>
#include <unistd.h>

#include <array>

namespace yorv::test {

// Tells whether anyone opened or read a file since the watch began. The
// kernel queues the event within the open call itself, so asking right
// after the code under test returns needs no waiting.
class FileOpenWatch {
public:
    explicit FileOpenWatch(const QString& path) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0)
            m_watch = ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS);
    }
    ~FileOpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileOpenWatch(const FileOpenWatch&) = delete;
    FileOpenWatch& operator=(const FileOpenWatch&) = delete;

    bool isValid() const { return m_fd >= 0 && m_watch >= 0; }

    // Whether an open or a read happened since the last call.
    bool takeOpened()
    {
        std::array<char, 4096> buffer{};
        bool seen = false;
        while (::read(m_fd, buffer.data(), buffer.size()) > 0)
            seen = true;
        return seen;
    }

private:
    int m_fd = -1;
    int m_watch = -1;
};

} // namespace yorv::test
