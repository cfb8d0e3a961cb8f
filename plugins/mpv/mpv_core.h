#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <memory>
#include <thread>

struct mpv_handle;

namespace yorv::plugins {

// One libmpv instance: the handle, its options, property access and
// commands, and a thread of its own that waits for mpv's events and hands
// them to this object's thread as queued signals. Audio players and video
// views are both built on it.
//
// What it plays may come from anybody, so every instance opens only the
// local file it is given: no playlists, edit lists or other references
// inside it, no network protocols, no scripts, no files found beside it.
class MpvCore : public QObject {
    Q_OBJECT

public:
    using Options = QList<QPair<QByteArray, QByteArray>>;

    // Options are set before the instance starts ("ao", "vo", "video", ...);
    // mpv's own configuration files and terminal are always off, and the
    // locked options below are set after the caller's, so none of them can
    // be undone. A failure to start leaves isValid() false and every call a
    // no-op.
    explicit MpvCore(const Options& options, QObject* parent = nullptr);

    // The options every instance runs with, whatever its caller asks for.
    static const Options& lockedOptions();
    ~MpvCore() override;

    bool isValid() const { return m_handle != nullptr; }
    // Stops the event thread and hands the instance over to the caller, who
    // must end it with mpv_terminate_destroy (anywhere, for it may take a
    // while). This object is inert afterwards.
    mpv_handle* detachHandle();
    mpv_handle* handle() const { return m_handle; }
    QString startError() const { return m_startError; }

    // Starts playing a regular file at a local path, never an address or a
    // protocol, whatever the name holds; why not, empty on success.
    QString loadLocalFile(const QString& path);
    // mpv's error text on failure, empty on success.
    QString command(const QStringList& arguments);
    QString setProperty(const QByteArray& name, const QVariant& value);
    QVariant property(const QByteArray& name) const;
    // Changes of the property arrive as propertyChanged (double, flag,
    // 64-bit integer or string, by the value's kind).
    void observe(const QByteArray& name, QMetaType::Type type);

    // The file ended; these are mpv's reasons.
    enum class EndReason { eof, stop, quit, error, redirect, unknown };
    Q_ENUM(EndReason)

signals:
    void propertyChanged(const QByteArray& name, const QVariant& value);
    void fileLoaded();
    void fileEnded(yorv::plugins::MpvCore::EndReason reason, const QString& error);

private:
    void runEventLoop();
    void deliver(void* event);

    mpv_handle* m_handle = nullptr;
    QString m_startError;
    std::atomic<bool> m_stopping{false};
    std::thread m_events;
    QList<QByteArray> m_observed;
};

} // namespace yorv::plugins
