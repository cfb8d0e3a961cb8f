#pragma once

#include "platform/audio_player.h"
#include "plugins/mpv/mpv_core.h"

#include <QByteArray>

#include <memory>

namespace yorv::plugins {

// An audio player on its own mpv instance: no video, pitch kept at every
// speed, positions reported at most every 40 ms and once more at the end.
class MpvAudioPlayer : public platform::AudioPlayer {
    Q_OBJECT

public:
    // audioOutput is mpv's "ao" ("null" plays silently in real time).
    explicit MpvAudioPlayer(const QByteArray& audioOutput, QObject* parent = nullptr);
    ~MpvAudioPlayer() override;

    void play(const QString& localPath) override;
    void setRate(double rate) override;
    void pause() override;
    void resume() override;
    void seek(qint64 positionMs) override;
    void stop() override;
    void dispose() override;
    State state() const override { return m_state; }
    // The speed mpv plays at now; 0 once disposed.
    double rate() const;

private:
    void onProperty(const QByteArray& name, const QVariant& value);
    void onEnded(MpvCore::EndReason reason, const QString& error);
    void setPlayerState(State state);

    std::unique_ptr<MpvCore> m_core;
    State m_state = State::stopped;
    bool m_loaded = false;
    qint64 m_positionMs = -1;
    qint64 m_durationMs = 0;
    qint64 m_lastReportedMs = -1000;
};

// Makes MpvAudioPlayers with one audio output; YORV_MPV_AO overrides it.
class MpvAudioPlayback : public platform::AudioPlayback {
public:
    explicit MpvAudioPlayback(QByteArray audioOutput = {});
    std::unique_ptr<platform::AudioPlayer> createPlayer() override;

private:
    QByteArray m_audioOutput;
};

std::shared_ptr<platform::AudioPlayback> createSystemAudioPlayback();

} // namespace yorv::plugins
