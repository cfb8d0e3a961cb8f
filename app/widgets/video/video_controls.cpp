/*
 * Ties a button, a slider and a label to a video player held through a guarded pointer. The
 * player's signals flow in through the show methods, and the user's input flows out as play, pause
 * and seek calls. The slider counts in milliseconds, and the top of its range doubles as the known
 * duration, which the position and the time text are both capped by.
 */
#include "widgets/video/video_controls.h"

#include "widgets/dark_page_button.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QSignalBlocker>
#include <QToolButton>

#include <algorithm>
#include <limits>

using yorv::platform::VideoPlayer;

VideoControls::VideoControls(VideoPlayer& player, QWidget* parent) : QWidget(parent), m_player(&player)
{
    setObjectName(QStringLiteral("video_controls"));
    setAccessibleName(QStringLiteral("Playback controls"));
    m_play = new QToolButton(this);
    m_play->setObjectName(QStringLiteral("video_play_pause"));
    m_play->setAutoRaise(true);
    m_play->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // The controls sit on black in both themes.
    m_play->setStyleSheet(dark_page::buttonStyle());
    m_slider = new QSlider(Qt::Horizontal, this);
    m_slider->setObjectName(QStringLiteral("video_position"));
    m_slider->setAccessibleName(QStringLiteral("Position"));
    m_slider->setRange(0, 0);
    m_slider->setStyleSheet(QStringLiteral(
        "QSlider::groove:horizontal { height: 4px; background: rgba(255, 255, 255, 70); border-radius: 2px; }"
        "QSlider::sub-page:horizontal { background: white; border-radius: 2px; }"
        "QSlider::handle:horizontal { background: white; width: 14px; height: 14px; margin: -5px 0;"
        " border-radius: 7px; }"
        "QSlider::handle:horizontal:focus { border: 2px solid %1; }").arg(dark_page::kFocusRing.name()));
    // In slider units of a millisecond, an arrow key moves one second and a page step five.
    m_slider->setSingleStep(1000);
    m_slider->setPageStep(5000);
    m_time = new QLabel(this);
    m_time->setObjectName(QStringLiteral("video_time"));
    m_time->setStyleSheet(QStringLiteral("color: white;"));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 12, 4);
    row->addWidget(m_play);
    row->addWidget(m_slider, 1);
    row->addWidget(m_time);

    connect(m_play, &QToolButton::clicked, this, &VideoControls::togglePlayback);
    connect(m_slider, &QSlider::sliderReleased, this, &VideoControls::seekToSlider);
    connect(m_slider, &QSlider::sliderMoved, this, &VideoControls::updateText);
    // Clicks on the track and keys move the slider without a drag.
    connect(m_slider, &QSlider::actionTriggered, this, [this](int action) {
        // A drag is left out here: it only updates the text as it moves, and the seek waits for
        // the release.
        if (action != QAbstractSlider::SliderMove)
            seekToSlider();
    });
    connect(&player, &VideoPlayer::stateChanged, this, &VideoControls::showState);
    connect(&player, &VideoPlayer::positionChanged, this, &VideoControls::showPosition);
    connect(&player, &VideoPlayer::durationChanged, this, &VideoControls::showDuration);
    // The duration goes first: with the range still 0 to 0, any position would be capped to 0.
    showDuration(player.durationMs());
    showPosition(player.positionMs());
    showState(player.state());
}

QString VideoControls::timeText(qint64 ms)
{
    // Negative times count as zero and part seconds are cut, so 65999 ms still reads 01:05.
    const qint64 totalSeconds = std::max<qint64>(ms, 0) / 1000;
    const qint64 hours = totalSeconds / 3600;
    const QString minutesSeconds = QStringLiteral("%1:%2")
                                       .arg((totalSeconds / 60) % 60, 2, 10, QLatin1Char('0'))
                                       .arg(totalSeconds % 60, 2, 10, QLatin1Char('0'));
    return hours == 0 ? minutesSeconds
                      : QStringLiteral("%1:").arg(hours, 2, 10, QLatin1Char('0')) + minutesSeconds;
}

QString VideoControls::positionText() const
{
    return m_time->text();
}

void VideoControls::togglePlayback()
{
    // The pointer turns null when the player is destroyed before the controls.
    if (!m_player)
        return;
    if (m_player->state() == VideoPlayer::State::playing)
        m_player->pause();
    else
        m_player->play();
}

void VideoControls::showState(VideoPlayer::State state)
{
    const bool playing = state == VideoPlayer::State::playing;
    dark_page::setSymbol(m_play, playing ? MediaIcon::Pause : MediaIcon::Play);
    m_play->setAccessibleName(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
    m_play->setToolTip(m_play->accessibleName());
}

void VideoControls::showPosition(qint64 positionMs)
{
    // While the user holds the handle, reports from the player must not pull it back or overwrite
    // the time being dragged to.
    if (m_slider->isSliderDown())
        return;
    // A report from the player is not a user's move, so the slider announces nothing for it.
    const QSignalBlocker quiet(m_slider);
    m_slider->setValue(static_cast<int>(std::min<qint64>(positionMs, m_slider->maximum())));
    updateText(positionMs);
}

void VideoControls::showDuration(qint64 durationMs)
{
    // The slider holds an int, so a duration is capped at 2147483647 ms, a little under 25 days,
    // and a negative one becomes 0.
    m_slider->setRange(0, static_cast<int>(std::clamp<qint64>(durationMs, 0, std::numeric_limits<int>::max())));
    updateText(m_player ? m_player->positionMs() : 0);
}

void VideoControls::seekToSlider()
{
    // The slider position is read, not the value, because actionTriggered arrives before the value
    // has followed.
    if (m_player)
        m_player->seek(m_slider->sliderPosition());
    updateText(m_slider->sliderPosition());
}

void VideoControls::updateText(qint64 positionMs)
{
    // Capping the position avoids a text such as "01:06 / 01:05".
    const qint64 duration = m_slider->maximum();
    m_time->setText(timeText(std::min<qint64>(positionMs, duration)) + QStringLiteral(" / ") + timeText(duration));
    m_time->setAccessibleName(m_time->text());
}
