/*
 * Shows one picture fitted to the widget on black, with zoom and pan. load() starts a coroutine
 * that hands the decoded picture to setImage(), which ends the loading state, resets the view and
 * emits loaded(). Painting asks imageRect() for the target rectangle, derived from the widget's
 * size, m_zoom and m_pan. Wheel and keys change the zoom through zoomBy(), while dragging changes
 * the pan.
 */
#include "widgets/zoomable_image_view.h"

#include "utils/image_file_loader.h"
#include "widgets/image_picker/line_icons.h"
#include "widgets/media_icons.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWheelEvent>

#include <algorithm>

namespace {

// The parameters are taken by value because they must outlive the caller across the suspension.
// The view may be deleted while the file is decoded; the QPointer is then null and the result is
// dropped.
QCoro::Task<void> decodeInto(QPointer<ZoomableImageView> view, QString path, PictureOrigin origin)
{
    const LoadedImage loaded = co_await ImageFileLoader::load(path, 0, origin);
    if (view)
        view->setImage(loaded.image);
}

} // namespace

ZoomableImageView::ZoomableImageView(QWidget* parent) : QWidget(parent), m_spinner(new BusySpinner(36, this))
{
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Image"));
    m_spinner->setColour(Qt::white);
    m_spinner->setAccessibleName(QStringLiteral("Loading image"));
    m_spinner->hide();
}

// Leaves m_image alone, so an earlier picture stays on screen under the spinner until setImage()
// replaces it. Clearing m_failed keeps the not-found mark from showing during the new read.
void ZoomableImageView::load(const QString& path, PictureOrigin origin)
{
    m_loading = true;
    m_failed = false;
    placeSpinner();
    m_spinner->show();
    setAccessibleDescription(QStringLiteral("Loading image"));
    decodeInto(QPointer<ZoomableImageView>(this), path, origin);
}

void ZoomableImageView::placeSpinner()
{
    m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
}

void ZoomableImageView::resizeEvent(QResizeEvent* event)
{
    placeSpinner();
    QWidget::resizeEvent(event);
}

// Also the end of load(). A null image counts as a failure and brings up the not-found mark; any
// image starts again at fitted size, centred.
void ZoomableImageView::setImage(const QImage& image)
{
    m_image = image;
    m_loading = false;
    m_spinner->hide();
    m_failed = image.isNull();
    m_zoom = 1.0;
    m_pan = {};
    setAccessibleDescription(m_failed ? QStringLiteral("Image not found") : QString());
    update();
    emit loaded(!m_failed);
}

// The fitted size is scaled about the view's centre, then shifted by the pan. A 1000 x 500 picture
// in a 400 x 400 view fits as 400 x 200; at zoom 2 it is 800 x 400 with its left edge at -200 and
// its top at 0.
QRectF ZoomableImageView::imageRect() const
{
    const QSizeF fitted = QSizeF(m_image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio) * m_zoom;
    const QPointF centre = QPointF(width() / 2.0, height() / 2.0) + m_pan;
    return QRectF(centre.x() - fitted.width() / 2, centre.y() - fitted.height() / 2, fitted.width(), fitted.height());
}

void ZoomableImageView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    // Without a picture the page stays plain black unless the last attempt failed.
    if (m_image.isNull()) {
        if (m_failed)
            paintNotFound(painter);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(imageRect(), m_image);
}

void ZoomableImageView::setNotFoundLook(NotFoundLook look)
{
    m_notFoundLook = look;
    update();
}

// The broken picture's symbol over the text, in a dark box or on the page.
void ZoomableImageView::paintNotFound(QPainter& painter) const
{
    const bool boxed = m_notFoundLook == NotFoundLook::boxed;
    const int symbol = boxed ? 48 : 64;
    QFont font = this->font();
    if (boxed)
        font.setPointSizeF(font.pointSizeF() * 1.3);
    else
        font.setPixelSize(18);
    const QFontMetrics metrics(font);
    const QString text = QStringLiteral("Image not found");
    const int margin = boxed ? 24 : 0;
    const int top = boxed ? 20 : 0;
    // As wide as the wider of symbol and text, plus margins. In the boxed look the extra 44 of
    // height is the 20 above the symbol and 24 below the text; the 8 separates the two.
    const QSize box(std::max(symbol, metrics.horizontalAdvance(text)) + 2 * margin,
                    symbol + metrics.height() + 8 + (boxed ? 44 : 0));
    const QRect frame(QPoint((width() - box.width()) / 2, (height() - box.height()) / 2), box);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (boxed) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x1C, 0x1C, 0x1E));
        painter.drawRoundedRect(QRectF(frame), 12, 12);
    }
    MediaIcons::paint(painter, MediaIcon::BrokenImage,
                      QRectF(frame.center().x() - symbol / 2.0, frame.top() + top, symbol, symbol), Qt::white);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(frame.left(), frame.top() + top + symbol + 8, frame.width(), metrics.height()),
                     Qt::AlignCenter, text);
    painter.restore();
}

void ZoomableImageView::zoomBy(double factor)
{
    // The lower bound is the fitted size, so the picture cannot shrink below it. The clamp yields
    // exactly 1.0 there, which makes the equality test below reliable, and dropping the pan brings
    // the picture back to the centre.
    m_zoom = std::clamp(m_zoom * factor, 1.0, kMaxZoom);
    if (m_zoom == 1.0)
        m_pan = {};
    update();
}

void ZoomableImageView::wheelEvent(QWheelEvent* event)
{
    // The factors are reciprocal, so one step in and one step out cancel unless a limit was hit.
    zoomBy(event->angleDelta().y() > 0 ? 1.25 : 0.8);
    event->accept();
}

void ZoomableImageView::mousePressEvent(QMouseEvent* event)
{
    // Keeps the press point relative to the current pan, so a new drag goes on from the old
    // offset: with pan 10 and a press at 100 this holds 90, and moving to 130 gives pan 40.
    m_dragStart = event->position() - m_pan;
}

void ZoomableImageView::mouseMoveEvent(QMouseEvent* event)
{
    // A fitted picture does not pan; the offset would otherwise move it off centre at zoom 1.
    if (!(event->buttons() & Qt::LeftButton) || m_zoom <= 1.0)
        return;
    m_pan = event->position() - m_dragStart;
    update();
}

void ZoomableImageView::keyPressEvent(QKeyEvent* event)
{
    // On many layouts plus shares its key with the equals sign, so it also works without Shift.
    if (event->key() == Qt::Key_Plus || event->key() == Qt::Key_Equal)
        zoomBy(1.25);
    else if (event->key() == Qt::Key_Minus)
        zoomBy(0.8);
    else
        QWidget::keyPressEvent(event);
}
