#pragma once

#include "utils/image_file_loader.h"

#include <QImage>
#include <QPointF>
#include <QString>
#include <QWidget>

class BusySpinner;

// A picture fitted inside the view without cropping, which the wheel (or
// the + and - keys) zooms and a drag pans. Without a picture it shows a
// broken-image mark and "Image not found"; while the file is read, a turning
// ring.
class ZoomableImageView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double zoom READ zoom)
    Q_PROPERTY(bool hasImage READ hasImage)
    Q_PROPERTY(bool loading READ isLoading)

public:
    static constexpr double kMaxZoom = 8.0;

    // How a missing picture shows: inside a dark box (a preview before
    // sending), or as a white 64-pixel mark over 18-pixel text on the page
    // itself (the full view of a message's picture).
    enum class NotFoundLook { boxed, plain };

    explicit ZoomableImageView(QWidget* parent = nullptr);

    // Decodes the file off the interface thread (size-guarded); a peer's
    // only as the formats taken from peers.
    void load(const QString& path, PictureOrigin origin = PictureOrigin::Own);
    void setImage(const QImage& image);
    void setNotFoundLook(NotFoundLook look);
    double zoom() const { return m_zoom; }
    bool hasImage() const { return !m_image.isNull(); }
    bool isLoading() const { return m_loading; }

signals:
    void loaded(bool ok);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void paintNotFound(QPainter& painter) const;
    void zoomBy(double factor);
    void placeSpinner();
    QRectF imageRect() const;

    QImage m_image;
    BusySpinner* m_spinner = nullptr;
    bool m_loading = false;
    bool m_failed = false;
    NotFoundLook m_notFoundLook = NotFoundLook::boxed;
    double m_zoom = 1.0;
    QPointF m_pan;
    QPointF m_dragStart;
};
