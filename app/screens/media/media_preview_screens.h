#pragma once

#include "widgets/overlay_page.h"

#include <QString>

#include <functional>

class ZoomableImageView;

// The pages between picking an attachment and sending it: they show what
// will be sent and one Send button, which closes the page and hands the
// page's own arguments on after the next frame. Nothing is changed, copied
// or stored here.
class ImagePreviewScreen : public OverlayPage {
    Q_OBJECT

public:
    ImagePreviewScreen(QWidget* context, QString imagePath, std::function<void(QString)> onSend);
    ZoomableImageView* imageView() const { return m_image; }

private:
    QString m_path;
    std::function<void(QString)> m_onSend;
    ZoomableImageView* m_image = nullptr;
};

class DocumentPreviewScreen : public OverlayPage {
    Q_OBJECT

public:
    using OnSend = std::function<void(QString path, QString fileName, QString mimeType)>;
    DocumentPreviewScreen(QWidget* context, QString filePath, QString fileName, QString mimeType, qint64 fileSize,
                          OnSend onSend);
};

// Closes the page, then runs the hand-over once the page below is back.
void sendFromPreview(OverlayPage* page, std::function<void()> handOver);
