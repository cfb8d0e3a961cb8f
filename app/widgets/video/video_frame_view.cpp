/*
 * Keeps the latest frame and paints it centred and scaled to fit, with black around it.
 */
#include "widgets/video/video_frame_view.h"

#include <QPainter>

VideoFrameView::VideoFrameView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("video_frame_view"));
    setAccessibleName(QStringLiteral("Video"));
    // Tells Qt that paintEvent() covers every pixel, so no background is drawn first; the full
    // black fill keeps that promise.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void VideoFrameView::setFrame(const QImage& frame)
{
    m_frame = frame;
    update();
}

QRect VideoFrameView::pictureRect() const
{
    if (m_frame.isNull())
        return {};
    // A 1920 by 1080 frame in an 800 by 600 widget becomes 800 by 450, placed at y 75.
    const QSize fitted = m_frame.size().scaled(size(), Qt::KeepAspectRatio);
    return {QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted};
}

void VideoFrameView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (m_frame.isNull())
        return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(pictureRect(), m_frame);
}
