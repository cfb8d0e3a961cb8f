#pragma once

#include "platform/video_player.h"
#include "plugins/mpv/mpv_core.h"
#include "plugins/video_playback/mpv_frame_renderer.h"

#include <QByteArray>

#include <memory>

namespace yorv::plugins {

// A video player on its own mpv instance, drawing through the software
// renderer. The last picture stays at the end, so the user can seek back.
class MpvVideoPlayer : public platform::VideoPlayer {
    Q_OBJECT

public:
    // audioOutput is mpv's "ao" ("null" plays silently in real time).
    explicit MpvVideoPlayer(const QByteArray& audioOutput, QObject* parent = nullptr);
    ~MpvVideoPlayer() override;

    void open(const QString& localPath, bool startPaused) override;
    void play() override;
    void pause() override;
    void seek(qint64 positionMs) override;
    void dispose() override;

    State state() const override { return m_state; }
    qint64 positionMs() const override { return m_positionMs; }
    qint64 durationMs() const override { return m_durationMs; }
    QSize videoSize() const override { return m_videoSize; }
    QImage currentFrame() const override { return m_frame; }

    // The largest picture drawn; bigger videos are scaled down into it.
    static constexpr QSize kMaxFrameSize{1920, 1080};

private:
    // What is left of a disposed player, ended off the interface thread.
    struct Teardown {
        std::unique_ptr<MpvFrameRenderer> renderer;
        mpv_handle* handle = nullptr;
        void run();
    };

    // Why a file cannot even be handed to mpv; "" when it can.
    QString openRefusal(const QString& localPath) const;
    void onProperty(const QByteArray& name, const QVariant& value);
    void onLoaded();
    void onEnded(MpvCore::EndReason reason, const QString& error);
    void onFrame(const QImage& frame);
    void updateVideoSize();
    void fail(const QString& reason);
    void setPlayerState(State state);
    bool isLive() const;

    std::unique_ptr<MpvCore> m_core;
    // Declared after the core: it must go first.
    std::unique_ptr<MpvFrameRenderer> m_renderer;
    State m_state = State::idle;
    bool m_loaded = false;
    bool m_paused = false;
    qint64 m_positionMs = 0;
    qint64 m_durationMs = 0;
    qint64 m_displayWidth = 0;
    qint64 m_displayHeight = 0;
    QSize m_videoSize;
    QImage m_frame;
};

// Makes MpvVideoPlayers with one audio output; YORV_MPV_AO overrides it.
class MpvVideoPlayback : public platform::VideoPlayback {
public:
    explicit MpvVideoPlayback(QByteArray audioOutput = {});
    QString initialize() override;
    std::unique_ptr<platform::VideoPlayer> createPlayer() override;

private:
    QByteArray audioOutput() const;

    QByteArray m_audioOutput;
};

std::shared_ptr<platform::VideoPlayback> createSystemVideoPlayback();

} // namespace yorv::plugins
