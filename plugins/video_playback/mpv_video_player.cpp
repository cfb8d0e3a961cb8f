/*
 * Plays one local video file at a time through an mpv core and hands its pictures out as images by
 * signal. open() checks the file and starts loading; onLoaded() makes the player usable, and from
 * then on the properties observed in onProperty() drive state and position. play(), pause() and
 * seek() only send requests to the core, and the state follows when mpv reports the change. The
 * display size goes to the renderer, whose frames come back through onFrame(). dispose() is final
 * and moves the slow teardown to a pool thread.
 */
#include "plugins/video_playback/mpv_video_player.h"

#include "platform/media_container.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QThreadPool>
#include <QtGlobal>

#include <mpv/client.h>

#include <cmath>
#include <utility>

namespace yorv::plugins {

namespace {

// Pictures go to the software renderer. What the file may not make mpv do
// is the core's locked options.
MpvCore::Options videoOptions(const QByteArray& audioOutput)
{
    // keep-open holds the file at its end instead of unloading it. eof-reached then reports the
    // end, which onProperty() turns into completed, and play() can still seek back to the start.
    MpvCore::Options options{{"vo", "libmpv"}, {"hwdec", "no"}, {"keep-open", "yes"}};
    if (!audioOutput.isEmpty())
        options.append({"ao", audioOutput});
    return options;
}

// Rounds to the nearest millisecond: 12.3456 seconds become 12346. An invalid value, as for a
// property that mpv cannot give yet, counts as 0.
qint64 toMs(const QVariant& seconds)
{
    return seconds.isValid() ? static_cast<qint64>(std::llround(seconds.toDouble() * 1000.0)) : 0;
}

} // namespace

MpvVideoPlayer::MpvVideoPlayer(const QByteArray& audioOutput, QObject* parent)
    : platform::VideoPlayer(parent), m_core(std::make_unique<MpvCore>(videoOptions(audioOutput)))
{
    // Without a started core there is no renderer either; openRefusal() then reports the core's
    // error at the first open().
    if (m_core->isValid())
        m_renderer = std::make_unique<MpvFrameRenderer>(m_core->handle(), this,
                                                        [this](const QImage& frame) { onFrame(frame); });
    // Connected before observe() is called, so that a first value reported for a property finds
    // its listener.
    connect(m_core.get(), &MpvCore::propertyChanged, this, &MpvVideoPlayer::onProperty);
    connect(m_core.get(), &MpvCore::fileLoaded, this, &MpvVideoPlayer::onLoaded);
    connect(m_core.get(), &MpvCore::fileEnded, this, &MpvVideoPlayer::onEnded);
    m_core->observe("time-pos", QMetaType::Double);
    m_core->observe("duration", QMetaType::Double);
    m_core->observe("pause", QMetaType::Bool);
    m_core->observe("eof-reached", QMetaType::Bool);
    m_core->observe("dwidth", QMetaType::LongLong);
    m_core->observe("dheight", QMetaType::LongLong);
}

MpvVideoPlayer::~MpvVideoPlayer()
{
    // Nobody hears of it any more.
    blockSignals(true);
    dispose();
}

bool MpvVideoPlayer::isLive() const
{
    // The state is tested too because dispose() announces disposed while m_core is still set; a
    // listener that calls back at that moment must be refused.
    return m_core && m_state != State::disposed;
}

void MpvVideoPlayer::open(const QString& localPath, bool startPaused)
{
    if (!isLive())
        return;
    const QString refusal = openRefusal(localPath);
    if (!refusal.isEmpty()) {
        // Reported later, like every other outcome of open().
        QMetaObject::invokeMethod(this, [this, refusal] { fail(refusal); }, Qt::QueuedConnection);
        return;
    }
    // Until onLoaded() sets this again, late position and end reports of the previous file are
    // ignored, and play(), pause() and seek() do nothing.
    m_loaded = false;
    m_positionMs = 0;
    // Kept here as well as in mpv, because onLoaded() chooses between paused and playing from it.
    m_paused = startPaused;
    setPlayerState(State::loading);
    m_core->setProperty("pause", startPaused);
    const QString error = m_core->loadLocalFile(localPath);
    if (!error.isEmpty())
        QMetaObject::invokeMethod(this, [this, error] { fail(error); }, Qt::QueuedConnection);
}

// An empty result means the file may be loaded; otherwise it is the text for failed(). The engine
// and the renderer are checked before the path, so a player that could not start says so whatever
// file it is given.
QString MpvVideoPlayer::openRefusal(const QString& localPath) const
{
    if (!m_core->isValid())
        return m_core->startError();
    if (!m_renderer || !m_renderer->isValid())
        return m_renderer ? m_renderer->startError() : QStringLiteral("The video renderer did not start");
    if (localPath.isEmpty() || !QFileInfo(localPath).isFile())
        return QStringLiteral("Video file not found");
    if (!platform::isSentVideoFile(localPath))
        return QStringLiteral("Not a video file");
    return {};
}

void MpvVideoPlayer::play()
{
    if (!isLive() || !m_loaded)
        return;
    // A completed file stands at its end, so it has to go back to 0 before the pause is lifted.
    if (m_state == State::completed)
        m_core->command({QStringLiteral("seek"), QStringLiteral("0"), QStringLiteral("absolute+exact")});
    m_core->setProperty("pause", false);
}

void MpvVideoPlayer::pause()
{
    if (isLive() && m_loaded)
        m_core->setProperty("pause", true);
}

void MpvVideoPlayer::seek(qint64 positionMs)
{
    if (!isLive() || !m_loaded)
        return;
    // With a duration of 10000 ms, 12000 becomes 10000 and -5 becomes 0. While the duration is
    // unknown it is 0, and so is every target. The inner max keeps the upper bound from falling
    // below the lower one, which std::clamp requires.
    const qint64 target = std::clamp<qint64>(positionMs, 0, std::max<qint64>(m_durationMs, 0));
    // mpv takes seconds, so 1500 ms is sent as "1.500"; QString::number writes a point in every
    // locale.
    m_core->command({QStringLiteral("seek"), QString::number(target / 1000.0, 'f', 3),
                     QStringLiteral("absolute+exact")});
}

// A second call, such as the destructor's after an explicit dispose(), ends at the null m_core.
void MpvVideoPlayer::dispose()
{
    if (!m_core)
        return;
    // Set first, since setPlayerState() accepts no other state afterwards and isLive() is false
    // from here on.
    setPlayerState(State::disposed);
    disconnect(m_core.get(), nullptr, this, nullptr);
    // Freeing the renderer waits for mpv's video thread (a fifth of a second
    // and more) and ending the instance for its core, so both happen on a
    // pool thread, the renderer first; the application waits for the pool
    // when it ends. The core object may be inside one of its own signals,
    // so it goes later, inert.
    if (m_renderer)
        m_renderer->stopDelivering();
    // Shared because the pool takes a copyable function, while the renderer's owning pointer can
    // only be moved.
    auto teardown = std::make_shared<Teardown>();
    teardown->renderer = std::move(m_renderer);
    teardown->handle = m_core->detachHandle();
    m_core.release()->deleteLater();
    QThreadPool::globalInstance()->start([teardown] { teardown->run(); });
    m_frame = QImage();
}

void MpvVideoPlayer::Teardown::run()
{
    // libmpv requires the render context to be freed before its mpv instance is destroyed.
    renderer.reset();
    if (handle)
        mpv_terminate_destroy(std::exchange(handle, nullptr));
}

void MpvVideoPlayer::onProperty(const QByteArray& name, const QVariant& value)
{
    if (name == "duration") {
        const qint64 duration = toMs(value);
        if (value.isValid() && duration != m_durationMs) {
            m_durationMs = duration;
            emit durationChanged(duration);
        }
    } else if (name == "time-pos") {
        // After completion the position stays at the duration set by the eof-reached branch; a
        // late time-pos would pull it back.
        if (!value.isValid() || !m_loaded || m_state == State::completed)
            return;
        const qint64 position = toMs(value);
        if (position != m_positionMs) {
            m_positionMs = position;
            emit positionChanged(position);
        }
    } else if (name == "pause") {
        // Remembered even before loading, for onLoaded(). A completed player keeps its state,
        // because with keep-open mpv pauses itself at the end and that would otherwise show as
        // paused.
        m_paused = value.toBool();
        if (m_loaded && m_state != State::completed)
            setPlayerState(m_paused ? State::paused : State::playing);
    } else if (name == "eof-reached") {
        if (!m_loaded)
            return;
        if (value.toBool()) {
            // The last time-pos can fall short of the end, say 9960 of 10000 ms, so the position
            // is moved to the full duration before completed is announced.
            if (m_durationMs > 0 && m_positionMs != m_durationMs) {
                m_positionMs = m_durationMs;
                emit positionChanged(m_durationMs);
            }
            setPlayerState(State::completed);
            emit ended();
        } else if (m_state == State::completed) {
            // The end mark goes away when a seek leaves the end, so the player returns to the
            // state that m_paused gives.
            setPlayerState(m_paused ? State::paused : State::playing);
        }
    } else if (name == "dwidth" || name == "dheight") {
        (name == "dwidth" ? m_displayWidth : m_displayHeight) = value.isValid() ? value.toLongLong() : 0;
        // Width and height arrive one at a time, so the size is worked out after each; until both
        // are positive it stays empty.
        updateVideoSize();
    }
}

void MpvVideoPlayer::updateVideoSize()
{
    QSize size;
    // The range is checked on the 64-bit values before they are narrowed to int. Outside it, size
    // stays an empty QSize, and the renderer draws nothing.
    if (m_displayWidth > 0 && m_displayHeight > 0 && m_displayWidth <= 65535 && m_displayHeight <= 65535) {
        size = QSize(static_cast<int>(m_displayWidth), static_cast<int>(m_displayHeight));
        // Larger pictures are fitted into kMaxFrameSize with their proportions kept, which bounds
        // the memory of each frame.
        if (size.width() > kMaxFrameSize.width() || size.height() > kMaxFrameSize.height())
            size = size.scaled(kMaxFrameSize, Qt::KeepAspectRatio);
    }
    if (size == m_videoSize)
        return;
    m_videoSize = size;
    if (m_renderer)
        m_renderer->setTargetSize(size);
}

void MpvVideoPlayer::onLoaded()
{
    if (!isLive())
        return;
    // A file of sound alone is no video to show.
    if (m_core->property("current-tracks/video/id").toString().isEmpty()) {
        m_core->command({QStringLiteral("stop")});
        fail(QStringLiteral("The file has no video stream"));
        return;
    }
    // Set before the signals below, so that a listener may call play() or seek() at once.
    m_loaded = true;
    setPlayerState(m_paused ? State::paused : State::playing);
    emit opened();
}

// Only errors count here. The normal end comes through eof-reached, and a file that was stopped or
// replaced is no failure.
void MpvVideoPlayer::onEnded(MpvCore::EndReason reason, const QString& error)
{
    if (!isLive() || reason != MpvCore::EndReason::error)
        return;
    m_loaded = false;
    fail(error.isEmpty() ? QStringLiteral("The video could not be played") : error);
}

void MpvVideoPlayer::onFrame(const QImage& frame)
{
    // Frames are queued, so one posted before a change of size or before dispose() can still
    // arrive; it is dropped here.
    if (!isLive() || frame.size() != m_videoSize)
        return;
    m_frame = frame;
    emit frameReady(frame);
}

void MpvVideoPlayer::fail(const QString& reason)
{
    // The first failure wins, and one queued by open() that runs after dispose() stays silent.
    if (m_state == State::failed || m_state == State::disposed)
        return;
    setPlayerState(State::failed);
    emit failed(reason);
}

void MpvVideoPlayer::setPlayerState(State state)
{
    // disposed is final, and setting the same state again emits nothing.
    if (m_state == state || m_state == State::disposed)
        return;
    m_state = state;
    emit stateChanged(state);
}

MpvVideoPlayback::MpvVideoPlayback(QByteArray audioOutput) : m_audioOutput(std::move(audioOutput)) {}

QByteArray MpvVideoPlayback::audioOutput() const
{
    // A non-empty environment variable takes precedence over the constructor's value; it is read
    // anew for each player.
    const QByteArray fromEnvironment = qgetenv("YORV_MPV_AO");
    return fromEnvironment.isEmpty() ? m_audioOutput : fromEnvironment;
}

QString MpvVideoPlayback::initialize()
{
    // The library is linked in; what can still fail is that it starts.
    const unsigned long version = mpv_client_api_version();
    // The major version is in the upper 16 bits and the minor in the lower: 0x20001 is 2.1 and
    // passes, 0x1006D is 1.109 and is refused.
    if (MPV_MAKE_VERSION(version >> 16, version & 0xffff) < MPV_MAKE_VERSION(2, 0))
        return QStringLiteral("libmpv 2.0 or newer is needed for video playback (found %1.%2)")
            .arg(version >> 16)
            .arg(version & 0xffff);
    // A throwaway core with null outputs shows whether mpv starts, without needing a display or a
    // sound device. An empty result means success.
    MpvCore probe({{"vo", "null"}, {"ao", "null"}, {"video", "no"}, {"audio", "no"}});
    return probe.isValid() ? QString() : probe.startError();
}

std::unique_ptr<platform::VideoPlayer> MpvVideoPlayback::createPlayer()
{
    return std::make_unique<MpvVideoPlayer>(audioOutput());
}

std::shared_ptr<platform::VideoPlayback> createSystemVideoPlayback()
{
    return std::make_shared<MpvVideoPlayback>();
}

} // namespace yorv::plugins
