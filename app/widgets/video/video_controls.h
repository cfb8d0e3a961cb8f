#pragma once

#include "platform/video_player.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QSlider;
class QToolButton;

// The standard controls under a video: play or pause, the position as a
// slider, and "position / length". Bound to one player for its life.
class VideoControls : public QWidget {
    Q_OBJECT

public:
    VideoControls(yorv::platform::VideoPlayer& player, QWidget* parent = nullptr);

    // 65 s is 01:05, 3723 s is 01:02:03.
    static QString timeText(qint64 ms);

    QToolButton* playButton() const { return m_play; }
    QSlider* positionSlider() const { return m_slider; }
    QString positionText() const;

private:
    void togglePlayback();
    void showState(yorv::platform::VideoPlayer::State state);
    void showPosition(qint64 positionMs);
    void showDuration(qint64 durationMs);
    void seekToSlider();
    void updateText(qint64 positionMs);

    QPointer<yorv::platform::VideoPlayer> m_player;
    QToolButton* m_play = nullptr;
    QSlider* m_slider = nullptr;
    QLabel* m_time = nullptr;
};
