/*
 * Turns the action names sent by media message bubbles into work: opening, playing, saving,
 * cancelling, retrying and sending again. handle() is the entry; it first fetches a lost copy if
 * there is one, then tries the voice actions, then picks the method for the name. Transfers go to
 * the upload and download managers, resending goes to the callback given at construction, and what
 * the user should read leaves through the notice signal. Slow work runs in coroutines that are
 * started and not waited for; they hold a QPointer to this object and test it before using it.
 */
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
        // The shared pointer is held for the length of the call, so the manager cannot be
        // destroyed during it.
        std::shared_ptr<Manager> manager = Manager::instance();
        call(*manager);
    } catch (...) {
        // The parameter hides the function of the same name, so the leading :: is needed to reach
        // it.
        Logger::error(failureText + ::failureText(std::current_exception()));
    }
}

SnackNotice errorNotice(const QString& text, int durationMs)
{
    // The two empty fields are the button's label and its callback, so an error notice has no
    // button.
    return {text, SnackNotice::Tone::Error, durationMs, {}, {}};
}

// Runs from the "Open" button of the notice, possibly after the actions object is gone. It
// therefore depends on no object, and a failure is just logged.
void openSavedDocument(const QString& path)
{
    auto opener = yorv::platform::PlatformRegistry::instance().get<yorv::platform::FileOpener>();
    if (!opener)
        Logger::info(QStringLiteral("Failed to open saved document: no application to open it"));
    else if (!opener->openFile(path))
        Logger::info(QStringLiteral("Failed to open saved document: the system could not open it"));
}

// Runs a manager's call to its end: the done line after it, the failure
// line (with the reason) when it throws or no manager runs.
template <typename Manager>
QCoro::Task<void> runManagerCall(std::function<QCoro::Task<void>(Manager&)> call, QString doneLine,
                                 QString failureLine)
{
    try {
        // The pointer lives in the coroutine's frame, so the manager stays alive while the call is
        // suspended.
        std::shared_ptr<Manager> manager = Manager::instance();
        // A missing manager is turned into an exception, so that it ends in the same log line as a
        // failed call.
        if (!manager)
            throw std::runtime_error("no transfer manager is running");
        co_await call(*manager);
    } catch (...) {
        Logger::error(failureLine + ::failureText(std::current_exception()));
        co_return;
    }
    Logger::info(doneLine);
}

bool isKind(const Message& message, const char* type)
{
    return message.type == QLatin1String(type);
}

} // namespace

// The host is also the QObject parent, so this object is deleted together with it. That can happen
// while a coroutine is suspended, which is why they take a QPointer.
MediaBubbleActions::MediaBubbleActions(QWidget* host, Resend resend, QString currentUserId)
    : QObject(host), m_host(host), m_resend(std::move(resend)), m_currentUserId(std::move(currentUserId))
{
}

// Gives the prefix for log lines. The document label is the fallback, so a type that is neither
// image, video nor voice is logged as a document too.
QString MediaBubbleActions::bubbleLabel(const Message& message)
{
    if (isKind(message, "image"))
        return QStringLiteral("IMAGE BUBBLE: ");
    if (isKind(message, "video"))
        return QStringLiteral("VIDEO BUBBLE: ");
    if (MessageBubble::kindOf(message) == BubbleKind::Voice)
        return QStringLiteral("VOICE BUBBLE: ");
    return QStringLiteral("DOCUMENT BUBBLE: ");
}

bool MediaBubbleActions::isOwn(const Message& message) const
{
    return MessageBubble::isOwn(message, m_currentUserId);
}

// The order matters: the lost copy is checked before the voice actions, so "toggleVoice" on a note
// whose file is gone starts a download instead of playback. "voiceSpeed" and seeking are not in
// the list and skip that check. A name that matches nothing is ignored.
void MediaBubbleActions::handle(const Message& message, const QString& action)
{
    const QString bubble = bubbleLabel(message);
    static const QStringList opening{QStringLiteral("openImage"), QStringLiteral("openDocument"),
                                     QStringLiteral("saveDocument"), QStringLiteral("playVideo"),
                                     QStringLiteral("toggleVoice")};
    // Nothing to open until the copy is back.
    if (opening.contains(action) && fetchLostCopy(message))
        return;
    if (handleVoice(message, action))
        return;
    if (action == QLatin1String("cancelUpload")) {
        cancelUpload(message);
    } else if (action == QLatin1String("cancelDownload")) {
        cancelDownload(message);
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

// Fetches lost copies without a tap. A message id in m_fetchedAgain is skipped, so a row whose
// file stays missing is not downloaded over and over each time the list is passed in. A tap
// through handle() does not look at the set and can try again.
void MediaBubbleActions::downloadLostCopies(const QList<Message>& rows)
{
    for (const Message& row : rows)
        if (row.downloadStatus.value_or(QString()) == QLatin1String("completed") && !m_fetchedAgain.contains(row.id))
            fetchLostCopy(row);
}

// Returns true when a new download was started, which tells handle() to drop the action; it does
// not say that the download succeeded. An own message, one whose copy is not lost, or one without
// a remote address gives false, and the action goes on as usual.
bool MediaBubbleActions::fetchLostCopy(const Message& message)
{
    if (isOwn(message) || !AttachmentFile::isLostCopy(message) || AttachmentFile::remoteAddress(message).isEmpty())
        return false;
    m_fetchedAgain.insert(message.id);
    const QString bubble = bubbleLabel(message);
    Logger::info(QStringLiteral("📥 ") + bubble + QStringLiteral("Copy gone, downloading again: ") + message.id);
    retryDownload(message, bubble);
    return true;
}

// Returns true for each action that belongs to voice notes, even when nothing could be played or
// moved, so that handle() does not look further.
bool MediaBubbleActions::handleVoice(const Message& message, const QString& action)
{
    // A seek carries its position inside the action name; for other names this is empty.
    const std::optional<double> seek = VoiceSeekDrag::fractionOf(action);
    if (action != QLatin1String("toggleVoice") && action != QLatin1String("voiceSpeed") && !seek)
        return false;
    const std::shared_ptr<AudioPlayback> playback = watchAudioPlayback(ProviderScope::root());
    if (action == QLatin1String("voiceSpeed")) {
        // The speed is changed before the provider is refreshed, so the refresh comes after the
        // new value is in place.
        VoiceMessageManager::instance().cyclePlaybackSpeed();
        watchPlaybackSpeed(ProviderScope::root())->refreshSpeed();
    } else if (seek) {
        // The fraction becomes a position in milliseconds with the help of the playback state.
        // Without a target the tap is logged and the playback is left as it is.
        const std::optional<qint64> target = VoiceBubbleRules::seekTarget(playback->state(), message.id, *seek);
        if (target)
            playback->seekTo(std::chrono::milliseconds(*target));
        else
            Logger::info(QStringLiteral("⚠️ SEEK: Audio not loaded yet, cannot seek"));
    } else if (const QString path = AttachmentFile::localFile(message, isOwn(message)); path.isEmpty()) {
        // A received note plays once its download has made a local copy.
        Logger::info(QStringLiteral("🎵 VOICE BUBBLE: No audio path for ") + message.id);
    } else {
        // path was declared in the condition above and is still in scope in this branch, where it
        // is known not to be empty.
        playback->togglePlayback(path, message.id);
    }
    return true;
}

void MediaBubbleActions::cancelUpload(const Message& message)
{
    const QString id = message.id;
    const QString bubble = bubbleLabel(message);
    if (isKind(message, "video") || isKind(message, "document"))
        Logger::info(QStringLiteral("🚫 ") + bubble + QStringLiteral("Cancel upload tapped for ") + id);
    Logger::info(QStringLiteral("🚫 ") + bubble + QStringLiteral("Cancelling upload for ") + id);
    // The id and label are copied into the coroutine, so the cancel goes on after the message
    // reference is gone. Dropping the Task does not stop it.
    QCoro::Task<void> cancelling = runCancelUpload(QPointer<MediaBubbleActions>(this), id, bubble);
    Q_UNUSED(cancelling);
}

// There are three ways out: an exception is logged, a successful cancel is logged, and a cancel
// that came too late is also told to the user. Just the last one needs self, so the cancel itself
// works without it.
QCoro::Task<void> MediaBubbleActions::runCancelUpload(QPointer<MediaBubbleActions> self, QString messageId,
                                                      QString bubble)
{
    bool cancelled = false;
    try {
        std::shared_ptr<BackgroundUploadManager> uploads = BackgroundUploadManager::instance();
        if (!uploads)
            throw std::runtime_error("no transfer manager is running");
        cancelled = co_await uploads->cancelUpload(messageId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ ") + bubble + QStringLiteral("Failed to cancel upload: ")
                      + ::failureText(std::current_exception()));
        co_return;
    }
    if (cancelled) {
        Logger::info(QStringLiteral("✅ ") + bubble + QStringLiteral("Upload cancelled for ") + messageId);
        co_return;
    }
    // The message's row is on its way to the backend: the peer gets it
    // whatever happens here, so the bubble says so instead of cancelling.
    Logger::info(QStringLiteral("⏭️ ") + bubble + QStringLiteral("Too late to cancel, already sending: ") + messageId);
    if (self)
        emit self->notice(SnackNotice{QStringLiteral("Already sent - it can no longer be cancelled"),
                                      SnackNotice::Tone::Plain, 4000, {}, {}});
}

// Unlike cancelUpload, this shows no notice: both success and failure end in the log through
// runManagerCall.
void MediaBubbleActions::cancelDownload(const Message& message)
{
    const QString id = message.id;
    const QString bubble = bubbleLabel(message);
    if (MessageBubble::kindOf(message) != BubbleKind::Voice)
        Logger::info(QStringLiteral("🚫 ") + bubble + QStringLiteral("Cancel button tapped for ") + id);
    Logger::info(QStringLiteral("🚫 ") + bubble + QStringLiteral("Cancelling download for ") + id);
    // The lambda captures the id by value, because the coroutine may use it after this method has
    // returned.
    QCoro::Task<void> cancelling = runManagerCall<BackgroundDownloadManager>(
        [id](BackgroundDownloadManager& downloads) { return downloads.cancelDownload(id); },
        QStringLiteral("✅ ") + bubble + QStringLiteral("Download cancelled for ") + id,
        QStringLiteral("❌ ") + bubble + QStringLiteral("Failed to cancel download: "));
    Q_UNUSED(cancelling);
}

// Sends an own message again from the start. The checks run before the cancel mark is touched, so
// a refused message stays as it was. For example, an image without a path stops at the error line,
// while a video without one has its mark cleared and then stops before the resend.
void MediaBubbleActions::retrySend(const Message& message)
{
    const bool image = isKind(message, "image");
    const bool voice = MessageBubble::kindOf(message) == BubbleKind::Voice;
    Logger::info(QStringLiteral("🔄 ") + bubbleLabel(message)
                 + (image ? QStringLiteral("Retrying send from beginning for ") : QStringLiteral("Retry send tapped for "))
                 + message.id);
    // Only the user's own message goes again: a received one's path is its
    // sender's choice, and sending it would hand them a file of ours.
    if (!isOwn(message)) {
        Logger::warning(QStringLiteral("⚠️ Only an own message is sent again: ") + message.id);
        return;
    }
    const bool hasPath = !message.mediaPath.value_or(QString()).isEmpty();
    // A picture or a voice note without its file stops before anything changes.
    if (!hasPath && (image || voice)) {
        Logger::error(image ? QStringLiteral("❌ Cannot retry: No image path") : QStringLiteral("❌ Cannot retry: No audio path"));
        return;
    }
    // The cancel mark goes first, so a later send is never stopped by it.
    withManager<BackgroundUploadManager>(QStringLiteral("❌ Failed to clear the cancel mark: "),
                                         [id = message.id](BackgroundUploadManager& uploads) {
                                             uploads.clearCancelledFlag(id);
                                         });
    if (!hasPath)
        return;
    // The callback may be unset; the retry then ends with the cancel mark cleared and nothing
    // sent.
    if (m_resend)
        m_resend(message, ResendMode::FromTheBeginning);
}

// The voice counterpart of retrySend for a note that is passed on with ResendMode::AsItStands, not
// FromTheBeginning. It does not go through the upload manager.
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
    // The last argument decides whether a failure is shown: voice notes get a notice, while for
    // other kinds it is just logged.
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
        // An optional holds the reason, so a failure with an empty text would still count as a
        // failure.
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

// Without a host or a media path nothing is opened. The origin tells the viewer whether the file
// came from a peer, and it applies to both showing and saving there.
void MediaBubbleActions::openImage(const Message& message)
{
    if (!m_host || message.mediaPath.value_or(QString()).isEmpty())
        return;
    const QString path = AttachmentFile::localFile(message, isOwn(message));
    // The stored time is converted to local time here, because the page passes it on unchanged
    // when the picture is saved.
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
    // The player page closes itself when a video cannot start, so its reason is shown from here as
    // a notice.
    connect(page, &FullscreenVideoPlayer::startFailed, this,
            [this](const QString& text) { emit notice(errorNotice(text, 3000)); });
    OverlayPage::present(page);
}

// Builds the path where a copy would be, without looking whether the file exists; callers test
// that with isFile(). An empty result means that no such copy is to be expected.
QString MediaBubbleActions::cachedDocumentPath(const Message& message) const
{
    // Only a received document still named by its address has a copy the
    // download manager may have made before the row recorded it.
    if (isOwn(message) || message.type != QLatin1String("document")
        || !AttachmentFile::isWebAddress(message.mediaPath.value_or(QString())))
        return {};
    // The folder and name come from the download manager's own rule, so both sides arrive at the
    // same file. A folder "docs" and a name "a.pdf" give "docs/a.pdf" under the documents folder.
    const auto [folderName, name] = QueuedDownloadManager::localName(message.type, message.id, message.originalFilename);
    return QDir(yorv::platform::AppFolders::documentsDir()).filePath(folderName + QLatin1Char('/') + name);
}

void MediaBubbleActions::openDocument(const Message& message)
{
    // A document that still counts as being sent is not opened, unless its status already says
    // "sent".
    if (media_bubble::isSending(message, true, false) && message.status != QLatin1String("sent"))
        return;
    // An exception from the lookup or the opener ends here as a log line and a notice, so it does
    // not reach the bubble's click handler.
    try {
        openDocumentFile(message);
    } catch (...) {
        const QString failure = failureText(std::current_exception());
        Logger::info(QStringLiteral("❌ Document action failed: ") + failure);
        if (m_host)
            emit notice(errorNotice(QStringLiteral("Failed to open document: ") + failure, 3000));
    }
}

// Tries the sources from the best to the last: the message's local file, then the copy the
// download manager may have made, then a save to Downloads. The first that applies ends the
// search.
void MediaBubbleActions::openDocumentFile(const Message& message)
{
    if (const QString local = AttachmentFile::localFile(message, isOwn(message)); !local.isEmpty()) {
        openWithSaveFallback(message, local);
        return;
    }
    if (const QString cached = cachedDocumentPath(message); !cached.isEmpty()) {
        Logger::info(QStringLiteral("🔍 DOCUMENT BUBBLE: Checking for cached document at: ") + cached);
        if (QFileInfo(cached).isFile()) {
            Logger::info(QStringLiteral("✅ DOCUMENT BUBBLE: Found cached document, opening directly"));
            openWithSaveFallback(message, cached);
            return;
        }
    }
    Logger::info(QStringLiteral("❌ DOCUMENT BUBBLE: Document not cached locally - offering save to Downloads"));
    // saveDocument looks for the source itself, so nothing found here has to be handed over.
    saveDocument(message);
}

void MediaBubbleActions::openWithSaveFallback(const Message& message, const QString& path)
{
    // The text doubles as the result: empty means the file was opened. The tests stop at the first
    // failure, so openFile() runs when the file exists and an opener is registered.
    QString failure;
    auto opener = yorv::platform::PlatformRegistry::instance().get<yorv::platform::FileOpener>();
    if (!QFileInfo(path).isFile())
        failure = QStringLiteral("File not found");
    else if (!opener)
        failure = QStringLiteral("no application to open it");
    else if (!opener->openFile(path))
        failure = QStringLiteral("the system could not open it");
    if (failure.isEmpty())
        return;
    Logger::info(QStringLiteral("❌ Failed to open document: ") + failure);
    if (!m_host)
        return;
    // Without an application for it, the save is offered instead.
    auto* dialog = new QMessageBox(QMessageBox::Question, QStringLiteral("Open Document"),
                                   QStringLiteral("This document type cannot be opened directly. Would you like to save "
                                                  "it to your Downloads folder?"),
                                   QMessageBox::Cancel | QMessageBox::Save, m_host);
    dialog->setObjectName(QStringLiteral("open_document_dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The box is answered after this method has returned, so the message is captured by value.
    // Save has the accepting role and Cancel the rejecting one, so accepted stands for Save. With
    // this as the receiver, the connection ends if the object is deleted first.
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
        // The dialog pointer also marks a running save: while it is set, saveDocument returns at
        // once. finishDocumentSave clears it, so each way out of runDocumentSave that still has
        // self must go through there.
        m_savingDialog = dialog;
        dialog->open();
    }
    QCoro::Task<void> saving = runDocumentSave(QPointer<MediaBubbleActions>(this), message);
    Q_UNUSED(saving);
}

// Finds the file to copy or throws; runDocumentSave puts the reason into its notice. The order is
// the same as in openDocumentFile. An own document without a local file gets an empty cached path
// and ends at the last throw.
QString MediaBubbleActions::documentSource(const Message& message) const
{
    if (message.mediaPath.value_or(QString()).isEmpty())
        throw std::runtime_error("No document path available");
    if (const QString local = AttachmentFile::localFile(message, isOwn(message)); !local.isEmpty())
        return local;
    if (const QString cached = cachedDocumentPath(message); !cached.isEmpty()) {
        Logger::info(QStringLiteral("🔍 DOCUMENT BUBBLE: Looking for cached document at: ") + cached);
        if (QFileInfo(cached).isFile()) {
            Logger::info(QStringLiteral("✅ DOCUMENT BUBBLE: Found cached document at: ") + cached);
            return cached;
        }
        Logger::info(QStringLiteral("❌ DOCUMENT BUBBLE: Document not cached locally yet: ") + cached);
        Logger::info(QStringLiteral("❌ DOCUMENT BUBBLE: Error checking cache: Document not downloaded yet. Feature coming soon."));
    }
    throw std::runtime_error("Could not access document cache");
}

// Takes the message by value, since the caller's reference may be gone after the first wait. self
// is tested again after both waits because the object can be deleted meanwhile.
QCoro::Task<void> MediaBubbleActions::runDocumentSave(QPointer<MediaBubbleActions> self, Message message)
{
    if (!self)
        co_return;
    QString source;
    try {
        co_await MediaSaveService::requireStoragePermission();
        if (!self)
            co_return;
        // This is looked up after the permission is granted and while self is known to exist, as
        // it reads the object's own user id.
        source = self->documentSource(message);
    } catch (...) {
        const QString failure = failureText(std::current_exception());
        Logger::info(QStringLiteral("❌ Error downloading document: ") + failure);
        if (self)
            self->finishDocumentSave(errorNotice(QStringLiteral("Failed to save document: ") + failure, 3000));
        co_return;
    }
    const QString name = DocumentMessageBubble::displayName(message);
    const QDateTime timestamp = message.createdAt.toQDateTime().toLocalTime();
    // The worker gets the path, name and time as copies and nothing of this object. Once started,
    // the copy is finished even if the object goes away; then just the notice is lost.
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
    // copy.value is relative to the Downloads folder. With "report.pdf" the notice reads "Document
    // saved to Downloads/report.pdf", and the button opens that name inside the folder. The
    // callback holds this path alone, so it works without the actions object.
    const QString saved = QDir(yorv::platform::AppFolders::downloadsDir()).filePath(copy.value);
    self->finishDocumentSave({QStringLiteral("Document saved to Downloads/") + copy.value, SnackNotice::Tone::Success,
                              4000, QStringLiteral("Open"), [saved] { openSavedDocument(saved); }});
}

// The pointer is cleared before the signal goes out, so a slot that starts another save is not
// turned away.
void MediaBubbleActions::finishDocumentSave(const SnackNotice& notice)
{
    if (m_savingDialog)
        m_savingDialog->finish();
    m_savingDialog = nullptr;
    // The parameter hides the signal of the same name, so this-> is needed to emit it.
    emit this->notice(notice);
}
