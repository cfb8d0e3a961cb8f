#include "screens/media/media_bubble_actions.h"

#include "platform/app_folders.h"
#include "platform/file_opener.h"
#include "platform/platform_registry.h"
#include "providers/audio_playback.h"
#include "screens/media/full_image_view.h"
#include "screens/media/fullscreen_video_player.h"
#include "services/media/attachment_file.h"
#include "services/media/background_download_manager.h"
#include "services/media/background_upload_manager.h"
#include "services/media/media_save_service.h"
#include "services/media/transfers/queued_download_manager.h"
#include "services/store/database_service.h"
#include "utils/attempt.h"
#include "utils/failure_text.h"
#include "utils/file_workers.h"
#include "utils/logger.h"
#include "widgets/message_bubble/document_message_bubble.h"
#include "widgets/message_bubble/media_bubble_parts.h"
#include "widgets/message_bubble/message_bubble.h"
#include "widgets/voice/voice_bubble_rules.h"
#include "widgets/voice/voice_message_content.h"
#include "widgets/voice/voice_seek_drag.h"
#include "widgets/waiting_dialog.h"

#include <QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QtConcurrent/QtConcurrentRun>

#include <optional>
#include <stdexcept>

namespace {

// Starts a manager call; a missing manager or a failure is only logged.
template <typename Manager, typename Call>
void withManager(const QString& failureText, Call call)
{
    try {
        std::shared_ptr<Manager> manager = Manager::instance();
        call(*manager);
    } catch (...) {
        Logger::error(failureText + ::failureText(std::current_exception()));
    }
}

SnackNotice errorNotice(const QString& text, int durationMs)
{
    return {text, SnackNotice::Tone::Error, durationMs, {}, {}};
}

void openSavedDocument(const QString& path)
{
    auto opener = yorv::platform::PlatformRegistry::instance().get<yorv::platform::FileOpener>();
    if (!opener)
        Logger::info(QStringLiteral("Failed to open saved document: no application to open it"));
    else if (!opener->openFile(path))
        Logger::info(QStringLiteral("Failed to open saved document: the system could not open it"));
}

QString word(const Message& message)
{
    if (message.type == QLatin1String("image"))
        return QStringLiteral("IMAGE");
    if (message.type == QLatin1String("video"))
        return QStringLiteral("VIDEO");
    if (MessageBubble::kindOf(message) == BubbleKind::Voice)
        return QStringLiteral("VOICE");
    return QStringLiteral("DOCUMENT");
}

} // namespace

MediaBubbleActions::MediaBubbleActions(QWidget* host, Resend resend, QString currentUserId)
    : QObject(host), m_host(host), m_resend(std::move(resend)), m_currentUserId(std::move(currentUserId))
{
}

bool MediaBubbleActions::isOwn(const Message& message) const
{
    return MessageBubble::isOwn(message, m_currentUserId);
}

void MediaBubbleActions::handle(const Message& message, const QString& action)
{
    const QString id = message.id;
    const QString bubble = word(message) + QStringLiteral(" BUBBLE: ");
    static const QStringList opening{QStringLiteral("openImage"), QStringLiteral("openDocument"),
                                     QStringLiteral("saveDocument"), QStringLiteral("playVideo"),
                                     QStringLiteral("toggleVoice")};
    // Nothing to open until the copy is back.
    if (opening.contains(action) && fetchLostCopy(message))
        return;
    if (handleVoice(message, action))
        return;
    if (action == QLatin1String("cancelUpload")) {
        Logger::info(QStringLiteral("🚫 ") + bubble + QStringLiteral("Cancelling upload for ") + id);
        withManager<BackgroundUploadManager>(QStringLiteral("❌ ") + bubble + QStringLiteral("Failed to cancel upload: "),
                                             [id](BackgroundUploadManager& uploads) { uploads.cancelUpload(id); });
    } else if (action == QLatin1String("cancelDownload")) {
        Logger::info(QStringLiteral("🚫 ") + bubble + QStringLiteral("Cancelling download for ") + id);
        withManager<BackgroundDownloadManager>(
            QStringLiteral("❌ ") + bubble + QStringLiteral("Failed to cancel download: "),
            [id](BackgroundDownloadManager& downloads) { downloads.cancelDownload(id); });
    } else if (action == QLatin1String("retryDownload")) {
        retryDownload(message, bubble);
    } else if (action == QLatin1String("retrySend")) {
        retrySend(message);
    } else if (action == QLatin1String(VoiceMessageContent::kResendAction)) {
        resendVoiceAsItStands(message);
    } else if (action == QLatin1String("playVideo")) {
        playVideo(message);
    } else if (action == QLatin1String("openImage")) {
        openImage(message);
    } else if (action == QLatin1String("openDocument")) {
        openDocument(message);
    } else if (action == QLatin1String("saveDocument")) {
        saveDocument(message);
    }
}

void MediaBubbleActions::downloadLostCopies(const QList<Message>& rows)
{
    for (const Message& row : rows)
        if (row.downloadStatus.value_or(QString()) == QLatin1String("completed") && !m_fetchedAgain.contains(row.id))
            fetchLostCopy(row);
}

bool MediaBubbleActions::fetchLostCopy(const Message& message)
{
    if (isOwn(message) || !AttachmentFile::isLostCopy(message) || AttachmentFile::remoteAddress(message).isEmpty())
        return false;
    m_fetchedAgain.insert(message.id);
    const QString bubble = word(message) + QStringLiteral(" BUBBLE: ");
    Logger::info(QStringLiteral("📥 ") + bubble + QStringLiteral("Copy gone, downloading again: ") + message.id);
    retryDownload(message, bubble);
    return true;
}

bool MediaBubbleActions::handleVoice(const Message& message, const QString& action)
{
    const std::optional<double> seek = VoiceSeekDrag::fractionOf(action);
    if (action != QLatin1String("toggleVoice") && action != QLatin1String("voiceSpeed") && !seek)
        return false;
    const std::shared_ptr<AudioPlayback> playback = watchAudioPlayback(ProviderScope::root());
    if (action == QLatin1String("voiceSpeed")) {
        VoiceMessageManager::instance().cyclePlaybackSpeed();
        watchPlaybackSpeed(ProviderScope::root())->refreshSpeed();
    } else if (seek) {
        const std::optional<qint64> target = VoiceBubbleRules::seekTarget(playback->state(), message.id, *seek);
        if (target)
            playback->seekTo(std::chrono::milliseconds(*target));
        else
            Logger::info(QStringLiteral("⚠️ SEEK: Audio not loaded yet, cannot seek"));
    } else if (const QString path = AttachmentFile::localFile(message, isOwn(message)); path.isEmpty()) {
        // A received note plays once its download has made a local copy.
        Logger::info(QStringLiteral("🎵 VOICE BUBBLE: No audio path for ") + message.id);
    } else {
        playback->togglePlayback(path, message.id);
    }
    return true;
}

void MediaBubbleActions::retrySend(const Message& message)
{
    Logger::info(QStringLiteral("🔄 ") + word(message) + QStringLiteral(" BUBBLE: Retry send tapped for ") + message.id);
    // Only the user's own message goes again: a received one's path is its
    // sender's choice, and sending it would hand them a file of ours.
    if (!isOwn(message)) {
        Logger::warning(QStringLiteral("⚠️ Only an own message is sent again: ") + message.id);
        return;
    }
    // The cancel mark goes first, so a later send is never stopped by it.
    withManager<BackgroundUploadManager>(QStringLiteral("❌ Failed to clear the cancel mark: "),
                                         [id = message.id](BackgroundUploadManager& uploads) {
                                             uploads.clearCancelledFlag(id);
                                         });
    if (message.mediaPath.value_or(QString()).isEmpty()) {
        Logger::error(QStringLiteral("❌ Cannot retry: No file path"));
        return;
    }
    if (m_resend)
        m_resend(message, ResendMode::FromTheBeginning);
}

void MediaBubbleActions::resendVoiceAsItStands(const Message& message)
{
    Logger::info(QStringLiteral("🔄 VOICE BUBBLE: Retry send tapped for ") + message.id);
    // Without a length the note is not sent again from here.
    if (!message.mediaDuration || message.mediaPath.value_or(QString()).isEmpty())
        return;
    if (m_resend)
        m_resend(message, ResendMode::AsItStands);
}

void MediaBubbleActions::retryDownload(const Message& message, const QString& bubble)
{
    Logger::info(QStringLiteral("🔄 ") + bubble + QStringLiteral("Retrying download for ") + message.id);
    QCoro::Task<void> retrying = runRetryDownload(QPointer<MediaBubbleActions>(this), message.id, bubble,
                                                  MessageBubble::kindOf(message) == BubbleKind::Voice);
    Q_UNUSED(retrying);
}

QCoro::Task<void> MediaBubbleActions::runRetryDownload(QPointer<MediaBubbleActions> self, QString messageId,
                                                       QString bubble, bool saysFailure)
{
    // Awaited, so that a failure of the manager's work is caught here too.
    std::optional<QString> failure;
    try {
        std::shared_ptr<BackgroundDownloadManager> downloads = BackgroundDownloadManager::instance();
        QCoro::Task<void> retry = downloads->retryDownload(messageId);
        co_await std::move(retry);
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    if (!failure) {
        Logger::info(QStringLiteral("✅ ") + bubble + QStringLiteral("Retry initiated for ") + messageId);
        co_return;
    }
    Logger::error(QStringLiteral("❌ ") + bubble + QStringLiteral("Failed to retry download: ") + *failure);
    if (self && saysFailure)
        emit self->notice(errorNotice(QStringLiteral("Failed to retry download"), 2000));
}

void MediaBubbleActions::openImage(const Message& message)
{
    if (!m_host || message.mediaPath.value_or(QString()).isEmpty())
        return;
    const QString path = AttachmentFile::localFile(message, isOwn(message));
    auto* view = new FullImageView(m_host, path, message.content.value_or(QString()),
                                   message.createdAt.toQDateTime().toLocalTime(),
                                   isOwn(message) ? PictureOrigin::Own : PictureOrigin::Peer);
    OverlayPage::present(view);
}

void MediaBubbleActions::openVideoPlayer(const QString& videoPath, const QString& messageId)
{
    if (!m_host)
        return;
    auto* page = new FullscreenVideoPlayer(m_host, videoPath, messageId);
    connect(page, &FullscreenVideoPlayer::startFailed, this,
            [this](const QString& text) { emit notice(errorNotice(text, 3000)); });
    OverlayPage::present(page);
}

QString MediaBubbleActions::localCopy(const Message& message) const
{
    if (const QString local = AttachmentFile::localFile(message, isOwn(message)); !local.isEmpty())
        return local;
    // A copy the download manager made, before the row recorded it.
    if (isOwn(message) || message.type != QLatin1String("document")
        || !AttachmentFile::isWebAddress(message.mediaPath.value_or(QString())))
        return {};
    const auto [folderName, name] = QueuedDownloadManager::localName(message.type, message.id, message.originalFilename);
    const QString cached = QDir(yorv::platform::AppFolders::documentsDir()).filePath(folderName + QLatin1Char('/') + name);
    Logger::info(QStringLiteral("🔍 DOCUMENT BUBBLE: Checking for cached document at: ") + cached);
    return QFileInfo(cached).isFile() ? cached : QString();
}

void MediaBubbleActions::openDocument(const Message& message)
{
    if (media_bubble::isSending(message, true, false) && message.status != QLatin1String("sent"))
        return;
    const QString path = localCopy(message);
    if (path.isEmpty()) {
        Logger::info(QStringLiteral("❌ DOCUMENT BUBBLE: Document not cached locally - offering save to Downloads"));
        saveDocument(message);
        return;
    }
    auto opener = yorv::platform::PlatformRegistry::instance().get<yorv::platform::FileOpener>();
    if (opener && opener->openFile(path))
        return;
    Logger::info(QStringLiteral("❌ Failed to open document: no application for it"));
    if (!m_host)
        return;
    // Without an application for it, the save is offered instead.
    auto* dialog = new QMessageBox(QMessageBox::Question, QStringLiteral("Open Document"),
                                   QStringLiteral("This document type cannot be opened directly. Would you like to save "
                                                  "it to your Downloads folder?"),
                                   QMessageBox::Cancel | QMessageBox::Save, m_host);
    dialog->setObjectName(QStringLiteral("open_document_dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QMessageBox::accepted, this, [this, message] { saveDocument(message); });
    dialog->open();
}

void MediaBubbleActions::saveDocument(const Message& message)
{
    // The wait is modal: a second save cannot start under it.
    if (m_savingDialog)
        return;
    if (m_host) {
        auto* dialog = new WaitingDialog(m_host);
        dialog->setObjectName(QStringLiteral("saving_document_dialog"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        m_savingDialog = dialog;
        dialog->open();
    }
    QCoro::Task<void> saving = runDocumentSave(QPointer<MediaBubbleActions>(this), message);
    Q_UNUSED(saving);
}

QString MediaBubbleActions::documentSource(const Message& message) const
{
    if (message.mediaPath.value_or(QString()).isEmpty())
        throw std::runtime_error("No document path available");
    const QString source = localCopy(message);
    if (source.isEmpty())
        throw std::runtime_error("Could not access document cache");
    return source;
}

QCoro::Task<void> MediaBubbleActions::runDocumentSave(QPointer<MediaBubbleActions> self, Message message)
{
    if (!self)
        co_return;
    QString source;
    try {
        source = self->documentSource(message);
    } catch (...) {
        const QString failure = failureText(std::current_exception());
        Logger::info(QStringLiteral("❌ Error downloading document: ") + failure);
        self->finishDocumentSave(errorNotice(QStringLiteral("Failed to save document: ") + failure, 3000));
        co_return;
    }
    const QString name = DocumentMessageBubble::displayName(message);
    const QDateTime timestamp = message.createdAt.toQDateTime().toLocalTime();
    QFuture<Attempt<QString>> copying = QtConcurrent::run(&fileWorkers(), [source, name, timestamp] {
        return attempt([&] { return MediaSaveService::saveDocument(source, name, timestamp); });
    });
    const Attempt<QString> copy = co_await copying;
    if (copy.failed)
        Logger::info(QStringLiteral("❌ Error saving to downloads: ") + copy.error);
    if (!self)
        co_return;
    if (copy.failed) {
        self->finishDocumentSave(errorNotice(QStringLiteral("Failed to save document"), 2000));
        co_return;
    }
    const QString saved = QDir(yorv::platform::AppFolders::downloadsDir()).filePath(copy.value);
    self->finishDocumentSave({QStringLiteral("Document saved to Downloads/") + copy.value, SnackNotice::Tone::Success,
                              4000, QStringLiteral("Open"), [saved] { openSavedDocument(saved); }});
}

void MediaBubbleActions::finishDocumentSave(const SnackNotice& notice)
{
    if (m_savingDialog)
        m_savingDialog->finish();
    m_savingDialog = nullptr;
    emit this->notice(notice);
}
