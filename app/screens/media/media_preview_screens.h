#pragma once

#include "widgets/overlay_page.h"

#include <QString>

#include <functional>

#include <QImage>
#include <QTemporaryDir>

#include <optional>

class QLabel;
class QStackedLayout;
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

// Shows the video to send by its first picture and its length, and, when
// it was compressed, the sizes before and after. The picture and length are
// read off the interface thread; until they are, and when the file cannot
// be read, the page shows "Loading video..." and Send still works.
class VideoPreviewScreen : public OverlayPage {
    Q_OBJECT

public:
    VideoPreviewScreen(QWidget* context, QString videoPath, std::function<void(QString)> onSend,
                       std::optional<double> originalSizeMb = std::nullopt,
                       std::optional<double> compressedSizeMb = std::nullopt);

    // 01:02:05 for 1 h 2 min 5 s; hours keep growing past two digits.
    static QString formatDuration(qint64 durationMs);
    // "12.0 MB → 3.0 MB (75% smaller)", or none unless both sizes are known.
    static std::optional<QString> sizeLine(std::optional<double> originalSizeMb, std::optional<double> compressedSizeMb);

    bool isInitialized() const { return m_initialized; }

signals:
    void initialized();

private:
    void showFrame(const QImage& frame, qint64 durationMs);

    QString m_path;
    std::function<void(QString)> m_onSend;
    QTemporaryDir m_scratch;
    QStackedLayout* m_stack = nullptr;
    QLabel* m_frame = nullptr;
    QLabel* m_duration = nullptr;
    bool m_initialized = false;
};

// Closes the page, then runs the hand-over once the page below is back.
void sendFromPreview(OverlayPage* page, std::function<void()> handOver);
