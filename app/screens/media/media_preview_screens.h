#pragma once

#include "platform/video_player.h"
#include "widgets/composer/attachment_picker.h"
#include "widgets/overlay_page.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QStackedLayout;
class QToolButton;
class VideoFrameView;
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

// Plays the video to send, starting paused on its first picture, with a
// play/pause button over it and its length; when it was compressed, the
// sizes before and after. Until the file is open, and when it cannot be
// opened, the page shows "Loading video..." and Send still works.
class VideoPreviewScreen : public OverlayPage {
    Q_OBJECT

public:
    VideoPreviewScreen(QWidget* context, QString videoPath, std::function<void(QString)> onSend,
                       std::optional<double> originalSizeMb = std::nullopt,
                       std::optional<double> compressedSizeMb = std::nullopt,
                       std::unique_ptr<yorv::platform::VideoPlayer> player = yorv::platform::createVideoPlayer());
    ~VideoPreviewScreen() override;

    // 01:02:05 for 1 h 2 min 5 s; hours keep growing past two digits.
    static QString formatDuration(qint64 durationMs);
    // "12.0 MB → 3.0 MB (75% smaller)", or none unless both sizes are known.
    static std::optional<QString> sizeLine(std::optional<double> originalSizeMb, std::optional<double> compressedSizeMb);

    bool isInitialized() const { return m_initialized; }
    bool isPlaying() const { return m_isPlaying; }
    yorv::platform::VideoPlayer* player() const { return m_player.get(); }

signals:
    void initialized();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildLoading();
    QWidget* buildVideoView();
    // The length's pill on the lower right corner of the picture as drawn.
    void placeDuration();
    void showVideoWhenReady();
    void onStateChanged(yorv::platform::VideoPlayer::State state);
    void showDuration(qint64 durationMs);
    void togglePlayPause();

    QString m_path;
    std::function<void(QString)> m_onSend;
    std::unique_ptr<yorv::platform::VideoPlayer> m_player;
    QStackedLayout* m_stack = nullptr;
    VideoFrameView* m_frame = nullptr;
    QToolButton* m_playPause = nullptr;
    QLabel* m_duration = nullptr;
    bool m_opened = false;
    bool m_initialized = false;
    bool m_isPlaying = false;
};

// Closes the page, then runs the hand-over once the page below is back.
void sendFromPreview(OverlayPage* page, std::function<void()> handOver);

// The three preview pages as the composer opens them, each presented over
// its context.
AttachmentPreviews attachmentPreviewPages();
