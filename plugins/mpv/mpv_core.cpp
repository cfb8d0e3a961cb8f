/*
 * Drives one libmpv instance for a Qt object. The constructor sets the options, starts mpv and
 * only then stores the handle and launches the event thread; on failure the handle stays null and
 * m_startError holds the reason. Commands and property access call mpv directly on the caller's
 * thread, while the event thread waits for events and posts copies of those it handles back to
 * this object's thread, where the signals are emitted. Both threads use the handle, so it is
 * cleared only after the event thread has been joined.
 */
#include "plugins/mpv/mpv_core.h"

#include <QFileInfo>
#include <QMetaObject>

#include <mpv/client.h>

#include <clocale>
#include <utility>

namespace yorv::plugins {

namespace {

// mpv reports failure as a negative code, so zero and above give an empty string, which callers
// read as success.
QString errorText(int code)
{
    return code >= 0 ? QString() : QString::fromUtf8(mpv_error_string(code));
}

MpvCore::EndReason endReasonOf(int reason)
{
    switch (reason) {
    case MPV_END_FILE_REASON_EOF: return MpvCore::EndReason::eof;
    case MPV_END_FILE_REASON_STOP: return MpvCore::EndReason::stop;
    case MPV_END_FILE_REASON_QUIT: return MpvCore::EndReason::quit;
    case MPV_END_FILE_REASON_ERROR: return MpvCore::EndReason::error;
    case MPV_END_FILE_REASON_REDIRECT: return MpvCore::EndReason::redirect;
    default: return MpvCore::EndReason::unknown;
    }
}

// mpv's data pointer leads to a different C type for each format: a flag is an int, and a string
// is a pointer to a char pointer. A property without data, such as one that is unavailable just
// now, becomes an invalid QVariant.
QVariant valueOf(const mpv_event_property& property)
{
    if (!property.data)
        return {};
    switch (property.format) {
    case MPV_FORMAT_DOUBLE: return *static_cast<double*>(property.data);
    case MPV_FORMAT_FLAG: return *static_cast<int*>(property.data) != 0;
    case MPV_FORMAT_INT64: return static_cast<qlonglong>(*static_cast<int64_t*>(property.data));
    case MPV_FORMAT_STRING: return QString::fromUtf8(*static_cast<char**>(property.data));
    default: return {};
    }
}

// Kinds not listed are observed as text: QMetaType::Int, for example, arrives as a QString, while
// LongLong arrives as a 64-bit integer.
mpv_format formatOf(QMetaType::Type type)
{
    switch (type) {
    case QMetaType::Double: return MPV_FORMAT_DOUBLE;
    case QMetaType::Bool: return MPV_FORMAT_FLAG;
    case QMetaType::LongLong: return MPV_FORMAT_INT64;
    default: return MPV_FORMAT_STRING;
    }
}

} // namespace

const MpvCore::Options& MpvCore::lockedOptions()
{
    static const Options options{
        // Nothing inside the file is followed: playlists, edit lists, cue
        // sheets, ordered chapters, reference movies, archives.
        {"access-references", "no"},
        {"load-unsafe-playlists", "no"},
        // Only the file protocol: a name that slips through is no address.
        {"stream-lavf-o", "protocol_whitelist=file"},
        {"ytdl", "no"},
        {"load-scripts", "no"},
        {"osc", "no"},
        {"load-stats-overlay", "no"},
        {"load-osd-console", "no"},
        {"load-auto-profiles", "no"},
        // No subtitles, sound tracks or covers picked up from beside the file.
        {"autoload-files", "no"},
        {"sub-auto", "no"},
        {"audio-file-auto", "no"},
        {"cover-art-auto", "no"},
        {"resume-playback", "no"},
        {"save-position-on-quit", "no"},
    };
    return options;
}

MpvCore::MpvCore(const Options& options, QObject* parent) : QObject(parent)
{
    // libmpv parses numbers with the C locale and refuses to start otherwise.
    std::setlocale(LC_NUMERIC, "C");
    mpv_handle* handle = mpv_create();
    if (!handle) {
        m_startError = QStringLiteral("The media engine could not be created");
        return;
    }
    mpv_set_option_string(handle, "config", "no");
    mpv_set_option_string(handle, "terminal", "no");
    // Keeps the instance running while no file is loaded, so that a file can be loaded later or
    // after another has ended.
    mpv_set_option_string(handle, "idle", "yes");
    mpv_set_option_string(handle, "input-default-bindings", "no");
    Options all = options;
    // A later setting of the same name wins: a caller's "ytdl=yes" is followed here by "ytdl=no".
    all.append(lockedOptions());
    for (const auto& [name, value] : all) {
        const int set = mpv_set_option_string(handle, name.constData(), value.constData());
        if (set < 0) {
            m_startError = QStringLiteral("Media engine option %1: %2")
                               .arg(QString::fromLatin1(name), errorText(set));
            mpv_terminate_destroy(handle);
            return;
        }
    }
    const int started = mpv_initialize(handle);
    if (started < 0) {
        m_startError = QStringLiteral("The media engine did not start: ") + errorText(started);
        mpv_terminate_destroy(handle);
        return;
    }
    // The handle must be stored before the thread starts, because runEventLoop reads it at once.
    m_handle = handle;
    m_events = std::thread([this] { runEventLoop(); });
}

MpvCore::~MpvCore()
{
    if (mpv_handle* handle = detachHandle())
        mpv_terminate_destroy(handle);
}

mpv_handle* MpvCore::detachHandle()
{
    if (!m_handle)
        return nullptr;
    // The flag goes up before the wakeup, so that the loop, once roused from its endless wait,
    // sees it and returns. The join must come before the handle is given away, or the thread could
    // still be waiting on it.
    m_stopping = true;
    mpv_wakeup(m_handle);
    if (m_events.joinable())
        m_events.join();
    return std::exchange(m_handle, nullptr);
}

void MpvCore::runEventLoop()
{
    while (!m_stopping) {
        mpv_event* event = mpv_wait_event(m_handle, -1);
        // A wakeup also returns an event, so the flag is tested again here before anything is
        // delivered.
        if (m_stopping || event->event_id == MPV_EVENT_SHUTDOWN)
            return;
        deliver(event);
    }
}

// Runs on the event thread: copies what the event says and posts it. Posted
// calls to this object are dropped if it is destroyed before they run.
void MpvCore::deliver(void* raw)
{
    const auto* event = static_cast<mpv_event*>(raw);
    switch (event->event_id) {
    case MPV_EVENT_PROPERTY_CHANGE: {
        const auto* property = static_cast<mpv_event_property*>(event->data);
        // The event's memory belongs to mpv and lasts only until the next mpv_wait_event, so name
        // and value are copied before the lambda is queued.
        const QByteArray name(property->name);
        const QVariant value = valueOf(*property);
        QMetaObject::invokeMethod(this, [this, name, value] { emit propertyChanged(name, value); },
                                  Qt::QueuedConnection);
        break;
    }
    case MPV_EVENT_FILE_LOADED:
        QMetaObject::invokeMethod(this, [this] { emit fileLoaded(); }, Qt::QueuedConnection);
        break;
    case MPV_EVENT_END_FILE: {
        const auto* end = static_cast<mpv_event_end_file*>(event->data);
        const EndReason reason = endReasonOf(end->reason);
        // The error field has a meaning only when the reason is an error; other endings carry an
        // empty text.
        const QString error = end->reason == MPV_END_FILE_REASON_ERROR ? errorText(end->error) : QString();
        QMetaObject::invokeMethod(this, [this, reason, error] { emit fileEnded(reason, error); },
                                  Qt::QueuedConnection);
        break;
    }
    default:
        break;
    }
}

QString MpvCore::loadLocalFile(const QString& path)
{
    if (!m_handle)
        return m_startError;
    // isFile() is false for a directory or a missing path, so those never reach mpv. An empty
    // result means only that mpv took the command; loading goes on afterwards, and fileLoaded or
    // fileEnded tells how it went.
    const QFileInfo file(path);
    if (path.isEmpty() || !file.isFile())
        return QStringLiteral("Not a local file");
    // An absolute path is always a file to mpv.
    return command({QStringLiteral("loadfile"), file.absoluteFilePath(), QStringLiteral("replace")});
}

QString MpvCore::command(const QStringList& arguments)
{
    if (!m_handle)
        return m_startError;
    // argv only borrows pointers into these byte arrays, so they must live until mpv_command
    // returns.
    QList<QByteArray> utf8;
    for (const QString& argument : arguments)
        utf8 << argument.toUtf8();
    std::vector<const char*> argv;
    for (const QByteArray& argument : utf8)
        argv.push_back(argument.constData());
    // mpv takes no count; the null pointer marks the end of the arguments.
    argv.push_back(nullptr);
    return errorText(mpv_command(m_handle, argv.data()));
}

QString MpvCore::setProperty(const QByteArray& name, const QVariant& value)
{
    if (!m_handle)
        return m_startError;
    // Float widens to double and Int to 64 bits, to match the formats mpv reads through the
    // pointer. Other kinds go as text, which mpv parses itself.
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        double number = value.toDouble();
        return errorText(mpv_set_property(m_handle, name.constData(), MPV_FORMAT_DOUBLE, &number));
    }
    case QMetaType::Bool: {
        int flag = value.toBool() ? 1 : 0;
        return errorText(mpv_set_property(m_handle, name.constData(), MPV_FORMAT_FLAG, &flag));
    }
    case QMetaType::Int:
    case QMetaType::LongLong: {
        int64_t number = value.toLongLong();
        return errorText(mpv_set_property(m_handle, name.constData(), MPV_FORMAT_INT64, &number));
    }
    default: {
        const QByteArray text = value.toString().toUtf8();
        return errorText(mpv_set_property_string(m_handle, name.constData(), text.constData()));
    }
    }
}

QVariant MpvCore::property(const QByteArray& name) const
{
    if (!m_handle)
        return {};
    // Read as text whatever the property's own type, so a caller converts the result; an invalid
    // QVariant means mpv gave no value. The string is mpv's allocation and must go back through
    // mpv_free, after it has been copied.
    char* text = mpv_get_property_string(m_handle, name.constData());
    if (!text)
        return {};
    const QString value = QString::fromUtf8(text);
    mpv_free(text);
    return value;
}

void MpvCore::observe(const QByteArray& name, QMetaType::Type type)
{
    // Each name is observed once, so a repeated request does not double the signals; the type
    // given first stays in force.
    if (!m_handle || m_observed.contains(name))
        return;
    m_observed << name;
    mpv_observe_property(m_handle, 0, name.constData(), formatOf(type));
}

} // namespace yorv::plugins
