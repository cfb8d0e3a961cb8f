/*
 * Plays one video on a black page and copies it to Downloads from a menu. The page starts on a
 * spinner while the player opens the file; the opened and frameReady signals both lead to
 * showVideoWhenReady, which switches to the picture and controls once both have come, and a
 * failure before that closes the page. Saving runs apart from playback: runSave opens a wait
 * dialog, has a worker run saveToDownloads, and returns through finishSave if the page still
 * exists.
 */
#include "screens/media/fullscreen_video_player.h"

#include "screens/chat/chat_snack_bar.h"
#include "services/media/media_save_service.h"
#include "utils/attempt.h"
#include "utils/failure_text.h"
#include "utils/file_workers.h"
#include "utils/logger.h"
#include "widgets/dark_page_button.h"
#include "widgets/image_picker/line_icons.h"
#include "widgets/video/video_controls.h"
#include "widgets/video/video_frame_view.h"
#include "widgets/waiting_dialog.h"

#include <QCoroFuture>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPalette>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

using yorv::platform::VideoPlayer;

namespace {

// The body keeps this much room under the video (there is no system inset
// on a desktop window).
constexpr int kBottomMargin = 40;

} // namespace

// A null player is replaced by the platform's own, so m_player can be dereferenced below. It has
// to exist before VideoControls, which is built on a reference to it.
FullscreenVideoPlayer::FullscreenVideoPlayer(QWidget* context, QString videoPath, QString messageId,
                                             std::unique_ptr<VideoPlayer> player)
    : OverlayPage(context), m_path(std::move(videoPath)), m_messageId(std::move(messageId)),
      m_player(player ? std::move(player) : yorv::platform::createVideoPlayer())
{
    setObjectName(QStringLiteral("fullscreen_video_player"));
    setAccessibleName(QStringLiteral("Video"));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    palette.setColor(QPalette::WindowText, Qt::white);
    setPalette(palette);

    m_body = new QStackedWidget(this);
    // The spinner is added first, which makes it index 0 and the page shown at the start; the
    // playing widget becomes index 1, the number showVideoWhenReady switches to.
    m_body->addWidget(buildLoading());
    auto* playing = new QWidget(m_body);
    m_frame = new VideoFrameView(playing);
    m_controls = new VideoControls(*m_player, playing);
    auto* playingLayout = new QVBoxLayout(playing);
    playingLayout->setContentsMargins(0, 0, 0, 0);
    playingLayout->setSpacing(0);
    playingLayout->addWidget(m_frame, 1);
    playingLayout->addWidget(m_controls);
    m_body->addWidget(playing);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, kBottomMargin);
    layout->setSpacing(0);
    layout->addWidget(buildBar());
    layout->addWidget(m_body, 1);
    // The snack bar is a child of the page but is not put in the layout, so it takes no room from
    // the video. Being created last, it stacks above its siblings.
    m_snackBar = new ChatSnackBar(this);

    // The frame is stored before the check, because showVideoWhenReady asks m_frame whether it
    // holds a picture. After the switch, later frames still pass through here and the check
    // returns at once.
    connect(m_player.get(), &VideoPlayer::frameReady, this, [this](const QImage& frame) {
        m_frame->setFrame(frame);
        showVideoWhenReady();
    });
    connect(m_player.get(), &VideoPlayer::opened, this, [this] {
        m_opened = true;
        showVideoWhenReady();
    });
    connect(m_player.get(), &VideoPlayer::failed, this, &FullscreenVideoPlayer::onFailed);
    // Opening comes after the connections, so that a signal sent during open() is not missed.
    initializePlayer();
}

// The player is disposed while the frame view and the controls still exist: child widgets are
// deleted later, by the QWidget base destructor. A frame signalled during dispose() therefore
// still finds m_frame alive.
FullscreenVideoPlayer::~FullscreenVideoPlayer()
{
    if (m_player)
        m_player->dispose();
}

QWidget* FullscreenVideoPlayer::buildBar()
{
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("fullscreen_video_bar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 6, 8, 6);
    QToolButton* back = dark_page::barButton(MediaIcon::Back, QStringLiteral("Back"), bar);
    connect(back, &QToolButton::clicked, this, &QWidget::close);
    auto* title = new QLabel(QStringLiteral("Video"), bar);
    title->setObjectName(QStringLiteral("fullscreen_video_title"));
    title->setStyleSheet(QStringLiteral("color: white; font-size: 16px;"));
    m_more = dark_page::barButton(MediaIcon::More, QStringLiteral("More"), bar);
    // With InstantPopup a plain click opens the menu, so the button needs no clicked handler.
    m_more->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(m_more);
    menu->setObjectName(QStringLiteral("fullscreen_video_menu"));
    // The icon takes the menu's own text colour instead of the white used on the bar, so it
    // matches the label beside it.
    QAction* save = menu->addAction(MediaIcons::icon(MediaIcon::Download, menu->palette().color(QPalette::WindowText), 20),
                                    QStringLiteral("Save to local"));
    save->setObjectName(QStringLiteral("save_to_local"));
    connect(save, &QAction::triggered, this, &FullscreenVideoPlayer::saveVideoToLocal);
    m_more->setMenu(menu);
    row->addWidget(back);
    row->addWidget(title, 1);
    row->addWidget(m_more);
    return bar;
}

QWidget* FullscreenVideoPlayer::buildLoading()
{
    auto* loading = new QWidget(this);
    loading->setObjectName(QStringLiteral("fullscreen_video_loading"));
    auto* column = new QVBoxLayout(loading);
    column->addStretch(1);
    // White on black, whichever theme is on.
    auto* spinner = new BusySpinner(40, loading);
    spinner->setColour(Qt::white);
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    auto* text = new QLabel(QStringLiteral("Loading video..."), loading);
    text->setObjectName(QStringLiteral("fullscreen_video_loading_text"));
    text->setStyleSheet(QStringLiteral("color: white; font-size: 15px;"));
    column->addWidget(text, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return loading;
}

void FullscreenVideoPlayer::initializePlayer()
{
    m_player->open(m_path, false);
}

// The video replaces the spinner once the file is open and its first
// picture is drawn, so the page never shows an empty frame.
void FullscreenVideoPlayer::showVideoWhenReady()
{
    // The two signals may come in either order. If opened arrives first, the frame is still null
    // and this returns; the first frame then calls again and passes. m_initialized makes the
    // switch happen once.
    if (m_initialized || !m_opened || m_frame->frame().isNull())
        return;
    m_initialized = true;
    m_body->setCurrentIndex(1);
}

void FullscreenVideoPlayer::onFailed(const QString& reason)
{
    // Once playing, a decoding fault leaves the page and its last picture.
    if (m_initialized)
        return;
    Logger::error(QStringLiteral("Failed to initialize video player: ") + reason);
    // The reason goes out before close(), as the page below has to show it.
    emit startFailed(QStringLiteral("Failed to load video: ") + reason);
    close();
}

QString FullscreenVideoPlayer::snackText() const
{
    return m_snackBar->isVisible() ? m_snackBar->text() : QString();
}

void FullscreenVideoPlayer::saveVideoToLocal()
{
    if (m_saving)
        return;
    runSave();
}

// The part up to co_await runs inside the caller's click, so m_saving is set before a second click
// can be handled. After the wait the page may be gone, so the code uses self and no members from
// there on.
QCoro::Task<void> FullscreenVideoPlayer::runSave()
{
    QPointer<FullscreenVideoPlayer> self(this);
    m_saving = true;
    auto* dialog = new WaitingDialog(this, QStringLiteral("Saving video..."));
    dialog->setObjectName(QStringLiteral("saving_video_dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    m_savingDialog = dialog;
    dialog->open();
    // Copies of the path and id go to the worker, and saveToDownloads is static, so the copy does
    // not depend on the page. It runs to its end even when the page is closed meanwhile.
    QFuture<Attempt<QString>> copying = QtConcurrent::run(&fileWorkers(), [path = m_path, id = m_messageId] {
        return attempt([&] { return saveToDownloads(path, id); });
    });
    const Attempt<QString> copy = co_await copying;
    if (copy.failed)
        Logger::error(QStringLiteral("❌ Error saving video: ") + copy.error);
    if (!self)
        co_return;
    self->finishSave(!copy.failed, copy.error);
}

void FullscreenVideoPlayer::finishSave(bool ok, const QString& error)
{
    m_saving = false;
    if (m_savingDialog)
        m_savingDialog->finish();
    m_savingDialog = nullptr;
    if (ok)
        m_snackBar->showNotice({QStringLiteral("Video saved to Downloads folder"), SnackNotice::Tone::Success, 3000, {}, {}});
    else
        m_snackBar->showMessage(QStringLiteral("Failed to save video: ") + error, 3000, true);
    // The accessible name follows the new text, so it has to be set after the notice is shown.
    m_snackBar->setAccessibleName(m_snackBar->text());
    emit saveFinished(ok);
}

// Runs on a worker thread when called from runSave. The exception is logged and rethrown
// unchanged, so that attempt() can pass the reason back to the interface thread.
QString FullscreenVideoPlayer::saveToDownloads(const QString& videoPath, const QString& messageId)
{
    try {
        const QString saved = MediaSaveService::saveVideo(videoPath, messageId);
        Logger::info(QStringLiteral("✅ Video saved to Downloads: ") + saved);
        return saved;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to save video to downloads: ") + failureText(std::current_exception()));
        throw;
    }
}
