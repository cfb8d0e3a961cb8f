/*
 * Records the default microphone into an M4A file, with capture and encoding kept off the caller's
 * thread. PcmAudioRecorder is the caller's side: it makes one CaptureSession per recording, moves
 * it to m_thread and runs open() and close() there through blocking queued calls, so their error
 * texts come back as plain return values. In between, the session works from its own signals:
 * samples go from the source to the peak level and on to the writer. A failure in mid-recording
 * returns as a queued failed signal, after which the recorder ends the session itself. The two
 * sides share just the atomic peak.
 */
#include "plugins/audio_recorder/pcm_audio_recorder.h"

#include "platform/platform_error.h"
#include "plugins/media_encoding/aac_m4a_writer.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QMediaDevices>
#include <QMetaObject>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>

namespace yorv::plugins {

// The capture and the encoder of one recording; made, used and deleted on
// the recorder's thread.
class CaptureSession : public QObject {
    Q_OBJECT

public:
    CaptureSession(std::shared_ptr<std::atomic<int>> peak) : m_peak(std::move(peak)) {}

    // Empty on success, else why the recording could not start.
    QString open(const platform::AudioRecorder::Config& config, const QString& path)
    {
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull())
            return QStringLiteral("No microphone found");
        QAudioFormat format;
        format.setSampleRate(config.sampleRate);
        format.setChannelCount(config.channels);
        format.setSampleFormat(QAudioFormat::Int16);
        if (!device.isFormatSupported(format))
            return QStringLiteral("The microphone does not record 16-bit audio at %1 Hz").arg(config.sampleRate);
        try {
            // Made before the microphone is opened, so an encoder or file error leaves no source
            // to close and the first samples already have a writer.
            m_writer = std::make_unique<AacM4aWriter>(
                path, AacM4aWriter::Settings{config.sampleRate, config.channels, config.bitRate});
        } catch (const std::exception& error) {
            return QString::fromUtf8(error.what());
        }
        m_source = std::make_unique<QAudioSource>(device, format);
        // Asks for about 100 ms of 16-bit sound: at 44100 Hz mono, 4410 * 1 * 2 = 8820 bytes.
        m_source->setBufferSize(config.sampleRate / 10 * config.channels * 2);
        connect(m_source.get(), &QAudioSource::stateChanged, this, &CaptureSession::onState);
        m_input = m_source->start();
        if (!m_input || m_source->error() != QAudio::NoError) {
            closeSource();
            m_writer.reset();
            QFile::remove(path);
            return QStringLiteral("The microphone could not be opened");
        }
        connect(m_input, &QIODevice::readyRead, this, &CaptureSession::readAvailable);
        // A removed device does not always stop the source; silence from the
        // device itself (no samples at all) means it is gone.
        m_lastData.start();
        m_watchdog.setInterval(250);
        connect(&m_watchdog, &QTimer::timeout, this, &CaptureSession::checkFlow);
        m_watchdog.start();
        return {};
    }

    // Closes the microphone; with finish the file is completed and takes its
    // name, else it is dropped (it never had its name). Empty on success,
    // else why there is no file.
    QString close(bool finish)
    {
        // Fetches what the source still buffers; once closeSource() has run, those last samples
        // are gone.
        if (m_source && m_input)
            readAvailable();
        closeSource();
        if (!m_writer)
            return {};
        QString error;
        if (finish) {
            try {
                m_writer->finish();
            } catch (const std::exception& failure) {
                error = QString::fromUtf8(failure.what());
            }
        }
        m_writer.reset();
        return error;
    }

signals:
    void failed(const QString& reason);

private:
    void readAvailable()
    {
        const QByteArray bytes = m_input->readAll();
        if (bytes.size() < 2 || !m_writer)
            return;
        // Restarted just when samples arrive, which is what lets checkFlow() measure the silence
        // of the device.
        m_lastData.restart();
        const std::span<const int16_t> samples(reinterpret_cast<const int16_t*>(bytes.constData()),
                                               static_cast<size_t>(bytes.size() / 2));
        int peak = 0;
        // Widened to int before abs, because -32768 has no positive counterpart in 16 bits.
        for (const int16_t sample : samples)
            peak = std::max(peak, std::abs(static_cast<int>(sample)));
        int seen = m_peak->load();
        // Raises the shared peak but never lowers it, even if takePeakDbfs() resets it meanwhile.
        // With 200 stored and a peak of 900, a reset to 0 in between makes the exchange fail and
        // reload seen as 0; the loop then stores 900.
        while (peak > seen && !m_peak->compare_exchange_weak(seen, peak)) {
        }
        try {
            m_writer->write(samples);
        } catch (const std::exception& error) {
            // The source is closed first, so no further buffer reaches a writer that has just
            // failed; the writer itself stays until close().
            closeSource();
            emit failed(QString::fromUtf8(error.what()));
        }
    }

    void onState(QAudio::State state)
    {
        // A stop without an error is not a failure, and other state changes need no action.
        if (state != QAudio::StoppedState || !m_source || m_source->error() == QAudio::NoError)
            return;
        closeSource();
        emit failed(QStringLiteral("The microphone stopped working"));
    }

    void checkFlow()
    {
        if (!m_source || m_lastData.elapsed() < kStallMs)
            return;
        closeSource();
        emit failed(QStringLiteral("The microphone stopped sending sound"));
    }

    // May be called repeatedly: after the first call m_source is null and just the timer is
    // stopped again.
    void closeSource()
    {
        m_watchdog.stop();
        if (!m_source)
            return;
        // Disconnected before stop(), so that the state change it causes does not come back into
        // onState().
        disconnect(m_source.get(), nullptr, this, nullptr);
        m_source->stop();
        m_source.reset();
        // The device belongs to the source and went with it, so the pointer must not outlive it.
        m_input = nullptr;
    }

    // Checked every 250 ms, so a silent device is reported roughly 3 to 3.25 seconds after its
    // last samples.
    static constexpr qint64 kStallMs = 3000;

    std::shared_ptr<std::atomic<int>> m_peak;
    // A child of the session, so that moveToThread() takes the timer along; a timer can only be
    // started from the thread it lives in.
    QTimer m_watchdog{this};
    QElapsedTimer m_lastData;
    std::unique_ptr<AacM4aWriter> m_writer;
    std::unique_ptr<QAudioSource> m_source;
    QIODevice* m_input = nullptr;
};

// The thread starts with the recorder and its event loop then serves each recording in turn.
PcmAudioRecorder::PcmAudioRecorder(QObject* parent) : platform::AudioRecorder(parent)
{
    m_thread.setObjectName(QStringLiteral("voice_recorder"));
    m_thread.start();
}

PcmAudioRecorder::~PcmAudioRecorder()
{
    // Must come before quit(): closing is a blocking call that needs the thread's event loop still
    // running.
    endSession(false);
    m_thread.quit();
    m_thread.wait();
}

// Blocks until the microphone is open or has failed, and throws in the second case with nothing
// left recording.
void PcmAudioRecorder::start(const Config& config, const QString& path)
{
    if (m_session)
        throw platform::PlatformError("Already recording");
    m_peak->store(0);
    auto* session = new CaptureSession(m_peak);
    // Moved before open(), so that the audio source and the connections made there work on the
    // recorder's thread.
    session->moveToThread(&m_thread);
    QString error;
    QMetaObject::invokeMethod(
        session, [session, config, path] { return session->open(config, path); }, Qt::BlockingQueuedConnection,
        &error);
    if (!error.isEmpty()) {
        session->deleteLater();
        throw platform::PlatformError(error.toStdString());
    }
    // A failure posted before a stop ended this session is no news of a later one.
    connect(
        session, &CaptureSession::failed, this,
        [this, session](const QString& reason) {
            if (session == m_session)
                onSessionFailed(reason);
        },
        Qt::QueuedConnection);
    // Set only after a successful open, since a non-null m_session is what isRecording() reports.
    m_session = session;
    m_path = path;
}

std::optional<QString> PcmAudioRecorder::stop()
{
    if (!m_session)
        return std::nullopt;
    // The session is over from here on even if finishing fails, so a new start() is possible after
    // the throw.
    const QString error = endSession(true);
    if (!error.isEmpty()) {
        // A file without its index plays nowhere: it goes.
        QFile::remove(m_path);
        throw platform::PlatformError(QStringLiteral("The recording could not be saved: %1").arg(error).toStdString());
    }
    return m_path;
}

QString PcmAudioRecorder::endSession(bool finish)
{
    if (!m_session)
        return {};
    CaptureSession* session = m_session;
    // Cleared before the blocking call, so a failure already queued no longer matches m_session
    // and is ignored.
    m_session = nullptr;
    disconnect(session, nullptr, this, nullptr);
    QString error;
    // The caller must not be on m_thread, or this would wait for itself forever.
    QMetaObject::invokeMethod(
        session, [session, finish] { return session->close(finish); }, Qt::BlockingQueuedConnection, &error);
    session->deleteLater();
    return error;
}

// Each call covers the samples since the one before, because reading resets the peak. A peak of
// 16384 gives 20 * log10(0.5), about -6 dB; 32768 gives 0, and no sound gives minus infinity.
double PcmAudioRecorder::takePeakDbfs()
{
    if (!m_session)
        throw platform::PlatformError("Not recording");
    const int peak = m_peak->exchange(0);
    if (peak <= 0)
        return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(static_cast<double>(peak) / 32768.0);
}

// What the encoder holds is finished into the file, so a lost microphone
// loses nothing that was captured.
void PcmAudioRecorder::onSessionFailed(const QString& reason)
{
    const QString error = endSession(true);
    const bool kept = error.isEmpty() && QFileInfo(m_path).size() > 0;
    if (!kept)
        QFile::remove(m_path);
    // Emitted after the session has ended, so a receiver sees isRecording() as false; an empty
    // path says that no file was kept.
    emit failed(reason, kept ? m_path : QString());
}

std::shared_ptr<platform::AudioRecorder> createSystemAudioRecorder()
{
    return std::make_shared<PcmAudioRecorder>();
}

} // namespace yorv::plugins

#include "pcm_audio_recorder.moc"
