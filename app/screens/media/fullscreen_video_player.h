#pragma once

#include "platform/video_player.h"
#include "widgets/overlay_page.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <memory>

class ChatSnackBar;
class QStackedWidget;
class QToolButton;
class VideoControls;
class VideoFrameView;
class WaitingDialog;

// A video message full size on black: it plays at once with the standard
// controls, and its menu saves a copy to the Downloads folder. The player
// lives exactly as long as the page; a video that cannot be played closes
// the page and says why through startFailed.
class FullscreenVideoPlayer : public OverlayPage {
    Q_OBJECT

public:
    FullscreenVideoPlayer(QWidget* context, QString videoPath, QString messageId,
                          std::unique_ptr<yorv::platform::VideoPlayer> player = yorv::platform::createVideoPlayer());
    ~FullscreenVideoPlayer() override;

    bool isInitialized() const { return m_initialized; }
    yorv::platform::VideoPlayer* player() const { return m_player.get(); }
    VideoFrameView* frameView() const { return m_frame; }
    VideoControls* controls() const { return m_controls; }
    QToolButton* moreButton() const { return m_more; }
    // The snack bar's text while one shows, else "".
    QString snackText() const;
    bool isSaving() const { return m_saving; }

    // The menu's "Save to local": a wait that cannot be dismissed while the
    // copy runs off the interface thread, then a snack bar.
    void saveVideoToLocal();
    // Copies the video into Downloads as "yorv_video_<id>_<epoch ms><ext>";
    // the path written. Throws std::runtime_error with the reason. Blocks.
    static QString saveToDownloads(const QString& videoPath, const QString& messageId);

signals:
    // "Failed to load video: " and the reason, for the page below.
    void startFailed(const QString& message);
    void saveFinished(bool ok);

private:
    QWidget* buildBar();
    QWidget* buildLoading();
    void initializePlayer();
    void showVideoWhenReady();
    void onFailed(const QString& reason);
    QCoro::Task<void> runSave();
    void finishSave(bool ok, const QString& text);

    QString m_path;
    QString m_messageId;
    std::unique_ptr<yorv::platform::VideoPlayer> m_player;
    bool m_opened = false;
    bool m_initialized = false;
    bool m_saving = false;
    QStackedWidget* m_body = nullptr;
    VideoFrameView* m_frame = nullptr;
    VideoControls* m_controls = nullptr;
    QToolButton* m_more = nullptr;
    ChatSnackBar* m_snackBar = nullptr;
    QPointer<WaitingDialog> m_savingDialog;
};
