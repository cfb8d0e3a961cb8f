/*
 * Turns text, pictures, videos, voice notes and documents into messages that show at once as
 * pending entries while the message service sends them. A text first gets its conversation and
 * then its entry; a media message gets its entry first, and its send waits while a missing
 * conversation is created beside it. The coroutines hold the screen through a QPointer and the
 * pending list through a shared pointer, so a send can finish and record its outcome after the
 * screen has gone. Re-sends keep or replace the message id and are guarded by m_resending.
 */
#include "screens/chat/chat_screen.h"

#include "providers/chat_input.h"
#include "providers/unified_pending_messages.h"
#include "screens/chat/chat_screen_support.h"
#include "screens/chat/chat_snack_bar.h"
#include "services/media/attachment_file.h"
#include "services/media/video_message_service.h"
#include "services/messaging/message_service.h"
#include "services/store/active_chat_manager.h"
#include "services/store/database_service.h"
#include "utils/logger.h"
#include "utils/uuid.h"
#include "widgets/composer/message_input.h"
#include "widgets/message_bubble/message_bubble.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include <QCoroTimer>
#include <QDialog>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <chrono>
#include <stdexcept>

using chat_screen_detail::databaseService;
using chat_screen_detail::errorText;
using chat_screen_detail::messageService;

// What one media send carries from the composer to the engine.
struct ChatScreen::MediaSend {
    // Becomes the type of the pending row and picks the engine call in runMediaSend.
    QString kind; // "image", "video", "voice", "document"
    // Used for log texts.
    QString word; // "Image", "Video", "Voice", "Document"
    // Empty for a first send; an id set beforehand marks a re-send, which keeps its id and its
    // file path.
    QString messageId;
    QString path;
    // May be empty on entry to startMediaSend, which fills in the current conversation or a
    // "temp_" placeholder.
    QString conversationId;
    QString fileName;
    QString mimeType;
    // Read for voice notes; the length of a video is measured in runMediaSend instead.
    qint64 durationMs = 0;
    QList<double> waveform;
    // Set by startMediaSend, so that the outcome can be recorded once the screen is gone.
    std::shared_ptr<UnifiedPendingMessages> pending;
};

namespace {

// What a video send carries besides the file; whatever was gathered before a
// failure is kept, and the send goes on with it.
struct VideoSendMetadata {
    // Stays 0 when the file does not exist.
    qint64 sizeBytes = 0;
    std::optional<qint64> durationMs;
    std::optional<QJsonValue> dimensions;
    std::optional<QString> thumbnailPath;
};

// Gathers size, length, dimensions and thumbnail in that order, and a failure ends the sequence
// without reaching the caller. If measuring the dimensions throws, for instance, size and length
// are kept while dimensions and thumbnail stay unset. The strings are taken by value because the
// coroutine still needs them after its waits.
QCoro::Task<VideoSendMetadata> gatherVideoMetadata(QString messageId, QString path)
{
    VideoSendMetadata metadata;
    try {
        const QFileInfo file(path);
        metadata.sizeBytes = file.exists() ? file.size() : 0;
        // Without its length no bubble, own or received, could show one.
        QCoro::Task<std::optional<qint64>> length = measureVideoDurationMs(path);
        metadata.durationMs = co_await std::move(length);
        VideoMessageService& videos = VideoMessageService::instance();
        // Awaited before the service is asked for dimensions and thumbnail.
        QCoro::Task<void> ready = videos.initialize();
        co_await std::move(ready);
        QCoro::Task<std::optional<VideoDimensions>> measure = videos.getVideoDimensions(messageId, path);
        if (const std::optional<VideoDimensions> size = co_await std::move(measure))
            metadata.dimensions = QJsonValue(QJsonObject{{QStringLiteral("width"), size->width},
                                                         {QStringLiteral("height"), size->height}});
        QCoro::Task<std::optional<QString>> thumbnail = videos.getVideoThumbnailPath(messageId, path);
        metadata.thumbnailPath = co_await std::move(thumbnail);
    } catch (...) {
        Logger::warning(QStringLiteral("⚠️ Failed to get video metadata: ") + errorText(std::current_exception()));
    }
    co_return metadata;
}

// A modal wait that neither a click outside nor Escape closes.
class CreationDialog final : public QDialog {
public:
    CreationDialog(const QString& name, QWidget* parent) : QDialog(parent)
    {
        setObjectName(QStringLiteral("chatCreationDialog"));
        setWindowTitle(tr("Creating chat"));
        // Customised hints with just a title leave out the close button.
        setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        setModal(true);
        auto* column = new QVBoxLayout(this);
        auto* progress = new QProgressBar(this);
        // An empty range makes the bar a busy indicator, as the length of the wait is unknown.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setAccessibleName(tr("Creating chat"));
        auto* label = new QLabel(tr("Creating encrypted chat with ") + name + QStringLiteral("..."), this);
        label->setAlignment(Qt::AlignCenter);
        // The name comes from the contact's profile; plain text keeps any markup in it from being
        // rendered.
        label->setTextFormat(Qt::PlainText);
        column->addWidget(progress);
        column->addWidget(label);
    }
    // QDialog sends Escape and close requests through reject(), so doing nothing keeps the dialog
    // open. closeCreationDialog() ends it through done(), which does not pass through here.
    void reject() override {}
};

bool isTemporary(const QString& id)
{
    // Serves message ids such as "temp_1700000000000" as well as conversation ids such as
    // "temp_<contact>_1700000000000".
    return id.startsWith(QLatin1String("temp_"));
}

// The conversation made for a waiting media send, as its creation moved the
// pending entry there; none while it is still being made. Read from the
// entry, so the send learns it even when its screen has gone.
std::optional<QString> createdConversationOf(const UnifiedPendingMessages& pending, const QString& messageId)
{
    // An entry that is no longer in the list gives none as well, the same answer as for a
    // conversation still being made.
    for (const Message& entry : pending.state())
        if (entry.id == messageId && !isTemporary(entry.conversationId))
            return entry.conversationId;
    return std::nullopt;
}

// A video sent again under its own id, with the length, thumbnail and size
// its row already holds.
QCoro::Task<void> resendVideo(std::shared_ptr<MessageService> engine, Message message, std::optional<QString> caption)
{
    // The engine stops a send whose row still reads "cancelled".
    QCoro::Task<void> reset =
        DatabaseService::instance().updateMessageUploadStatus(message.id, QStringLiteral("pending"), std::nullopt, 0.0);
    // Awaited before the engine is called, so the new status is written before the send starts.
    co_await std::move(reset);
    std::optional<QJsonValue> dimensions;
    // Stored dimensions that give no object are left out, and the video goes without them.
    if (const std::optional<QJsonObject> stored = MessageBubble::parseVideoDimensions(message.videoDimensions))
        dimensions = QJsonValue(*stored);
    // An empty path counts as no thumbnail.
    const std::optional<QString> thumbnail =
        message.videoThumbnailPath && !message.videoThumbnailPath->isEmpty() ? message.videoThumbnailPath : std::nullopt;
    QCoro::Task<bool> call = engine->sendVideoMessage(caption, message.conversationId, message.mediaDuration,
                                                      *message.mediaPath, message.id, thumbnail, dimensions,
                                                      message.mediaSize);
    const bool ok = co_await std::move(call);
    Logger::info(ok ? QStringLiteral("✅ VIDEO BUBBLE: Retry initiated successfully")
                    : QStringLiteral("❌ VIDEO BUBBLE: Retry failed to initiate"));
}

} // namespace

// Splits at the colon and needs exactly two whole numbers: "1:05" becomes (1 * 60 + 5) * 1000 =
// 65000, while "65" and "1:02:03" give none. Seconds are not limited to 59, so "0:90" gives 90000.
std::optional<qint64> ChatScreen::parseVoiceDurationMs(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 2)
        return std::nullopt;
    bool minutesOk = false;
    bool secondsOk = false;
    const qint64 minutes = parts.at(0).toLongLong(&minutesOk);
    const qint64 seconds = parts.at(1).toLongLong(&secondsOk);
    if (!minutesOk || !secondsOk)
        return std::nullopt;
    return (minutes * 60 + seconds) * 1000;
}

// Writes the bars for the pending row; the engine gets the numbers themselves. For example, 1 and
// 0.25 become "1.0,0.25", and an empty list gives an empty string.
QString ChatScreen::waveformText(const QList<double>& waveform)
{
    QStringList values;
    values.reserve(waveform.size());
    for (const double value : waveform) {
        // 17 significant digits are enough to restore any finite double, so for those the loop
        // below finds a match by its last round at the latest.
        QString text = QString::number(value, 'g', 17);
        // The shortest form that reads back the same, with a decimal point.
        for (int precision = 1; precision <= 17; ++precision) {
            // For 0.25 one digit gives "0.2", which reads back as a different number; two digits
            // give "0.25" and the loop stops.
            const QString candidate = QString::number(value, 'g', precision);
            if (candidate.toDouble() == value) {
                text = candidate;
                break;
            }
        }
        // A text with an exponent is left alone, as "1e-07.0" would no longer be a number.
        if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
            text += QStringLiteral(".0");
        values.append(text);
    }
    return values.join(QLatin1Char(','));
}

// Fills what pending rows of all kinds share. The caller still has to set type, content and
// status, and for media the file's path and details.
Message ChatScreen::pendingRow(const QString& id, const QString& conversationId, const QString& senderId)
{
    Message row;
    row.id = id;
    row.conversationId = conversationId;
    row.senderId = senderId;
    row.createdAt = DateTime::nowLocal();
    // Taken from createdAt rather than from the clock again, so a new row has two equal times.
    row.updatedAt = row.createdAt;
    row.sequenceNumber = databaseService().getNextSequenceNumber();
    row.isForwarded = false;
    row.forwardCount = 0;
    row.uploadProgress = 0.0;
    row.reactions = QString();
    row.mentions = QString();
    row.linkPreviews = QString();
    row.encryptionStatus = QStringLiteral("none");
    return row;
}

QDialog* ChatScreen::openCreationDialog()
{
    // The general wording stays when the contact has not loaded, or has neither a display name nor
    // a username.
    QString name = QStringLiteral("your contact");
    if (m_contactUser && m_contactUser->state().hasValue() && m_contactUser->state().value()) {
        const User& user = *m_contactUser->state().value();
        if (!user.displayName.isEmpty())
            name = user.displayName;
        else if (!user.username.isEmpty())
            name = user.username;
    }
    auto* dialog = new CreationDialog(name, this);
    // Opens without blocking, so the calling coroutine can go on to create the conversation while
    // the dialog shows.
    dialog->open();
    return dialog;
}

void ChatScreen::closeCreationDialog(QDialog* dialog)
{
    // Callers keep the dialog in a QPointer, which is null once the dialog has been destroyed.
    if (!dialog)
        return;
    // done() is needed because CreationDialog ignores reject(). Deletion is left to the event
    // loop.
    dialog->done(QDialog::Accepted);
    dialog->deleteLater();
}

// --- text ----------------------------------------------------------------------

void ChatScreen::_sendMessage()
{
    // A text of blanks alone trims to nothing and is not sent. The composer is not emptied at this
    // point, since sendText may still fail to get a conversation.
    const QString text = m_input->state().text.trimmed();
    if (text.isEmpty())
        return;
    startTask(sendText(QPointer<ChatScreen>(this), text));
}

QCoro::Task<void> ChatScreen::sendText(QPointer<ChatScreen> self, QString text)
{
    // With nobody signed in, the coroutine ends before touching the draft, so the typed text
    // stays.
    const std::optional<AuthUser> user = currentUserProvider();
    if (!user || !self)
        co_return;
    // The draft the text came from; emptied once the text has a conversation.
    const std::shared_ptr<ChatInput> draft = self->m_input;
    std::optional<QString> chatId = self->_currentChatId;
    if (!chatId) {
        // Without a contact id there is nobody to create a conversation with, and the text is left
        // in the composer.
        const std::optional<QString> contactId = self->m_arguments.contactId;
        if (!contactId)
            co_return;
        Logger::info(QStringLiteral("📱 Creating new chat BEFORE first message to: ") + *contactId);
        // The dialog is a child of the screen and is destroyed with it during the wait, hence the
        // QPointer.
        QPointer<QDialog> dialog = self->openCreationDialog();
        try {
            QCoro::Task<Chat> creating = databaseService().getOrCreateDirectChat(*contactId);
            const Chat chat = co_await std::move(creating);
            Logger::info(QStringLiteral("✅ Real chat created with ID: ") + chat.id);
            chatId = chat.id;
            if (self) {
                // Screen and active-conversation marker take the new id together, and just while
                // the screen exists.
                self->_setCurrentChatId(chat.id);
                ActiveChatManager::instance().setActiveChatId(chat.id, self.data());
                self->closeCreationDialog(dialog);
            } else {
                // The screen went meanwhile (the window was rebuilt): the
                // text still goes to the conversation made for it.
                Logger::info(QStringLiteral("📤 ChatScreen: Screen closed while the chat was created - sending anyway"));
            }
        } catch (...) {
            const QString error = errorText(std::current_exception());
            Logger::error(QStringLiteral("💥 ChatScreen: Error in optimistic UI update: ") + error);
            if (self) {
                // The typed text stays in the composer for another try.
                self->closeCreationDialog(dialog);
                self->m_snackBar->showMessage(QStringLiteral("❌ Failed to create chat: ") + error, 3000, true);
            }
            co_return;
        }
    }
    // The text has somewhere to go: out of the composer, whichever draft
    // holds it now.
    draft->clearText();
    if (self)
        self->m_input->clearText();
    // Without a screen the root scope supplies the pending list, so the text still gets its entry.
    const std::shared_ptr<UnifiedPendingMessages> pending =
        self ? self->m_pending : watchUnifiedPendingMessages(ProviderScope::root());
    queueText(self, pending, text, *chatId, user->id);
}

// Adds the entry and starts the send without waiting for either. QCoro tasks run at once up to
// their first wait, so adding the entry begins before the send does, and a failure has an entry to
// mark.
void ChatScreen::queueText(QPointer<ChatScreen> self, std::shared_ptr<UnifiedPendingMessages> pending, QString text,
                           QString chatId, QString userId)
{
    try {
        // This id names the entry on screen; the engine is not told of it.
        const QString pendingId = QStringLiteral("temp_") + QString::number(QDateTime::currentMSecsSinceEpoch());
        Message row = pendingRow(pendingId, chatId, userId);
        row.type = QStringLiteral("text");
        row.content = text;
        row.status = QStringLiteral("sending");
        chat_screen_detail::track(pending->addPendingMessage(row));
        if (self)
            self->_scrollToBottom(true);
        // No message id is passed, which leaves the choice to the engine.
        chat_screen_detail::track(_sendMessageToBackend(self, text, pendingId, chatId, std::nullopt));
    } catch (...) {
        Logger::error(QStringLiteral("💥 ChatScreen: Error in optimistic UI update: ")
                      + errorText(std::current_exception()));
    }
}

// Hands one text to the engine and records a refusal. pendingId names the entry to mark, messageId
// the id the engine should use: they differ for a first send, where the latter is none, and are
// equal for a re-send.
QCoro::Task<void> ChatScreen::_sendMessageToBackend(QPointer<ChatScreen> self, QString content, QString pendingId,
                                                    QString conversationId, std::optional<QString> messageId)
{
    // Taken before the first wait, so that a failure can be recorded even if the screen goes
    // meanwhile.
    const std::shared_ptr<UnifiedPendingMessages> pending =
        self ? self->m_pending : watchUnifiedPendingMessages(ProviderScope::root());
    const std::shared_ptr<MessageService> engine = messageService();
    // The engine makes its own id unless a re-send names one; a temporary
    // id never leaves the screen.
    QCoro::Task<bool> sending = engine->sendMessage(content, conversationId, messageId);
    const bool ok = co_await std::move(sending);
    // Success leaves the pending entry as it is; just a failure changes it from this coroutine.
    if (ok) {
        Logger::info(QStringLiteral("✅ ChatScreen: Message sent to backend successfully"));
        co_return;
    }
    Logger::error(QStringLiteral("❌ ChatScreen: Message sending failed"));
    const QString reason = QStringLiteral("Failed to send");
    QCoro::Task<void> marking = pending->markAsFailed(pendingId, reason);
    co_await std::move(marking);
}

QCoro::Task<void> ChatScreen::resendText(QPointer<ChatScreen> self, QString content, QString pendingId,
                                         QString conversationId, QString messageId, QString resentId)
{
    // Awaited to its end so that the guard below covers the whole send.
    QCoro::Task<void> sending = _sendMessageToBackend(self, content, pendingId, conversationId, messageId);
    co_await std::move(sending);
    // resentId is the id that resend() put into the set. It differs from messageId when a text
    // with a "temp_" id went out under a new one. A screen that has gone took its set along.
    if (self)
        self->m_resending.remove(resentId);
}

// Sorts a failed message into one of three ways: a stored text goes again under its own id, a text
// that was never stored is replaced by an entry with a new id, and media goes back through
// startMediaSend.
void ChatScreen::resend(const Message& message)
{
    // Just the signed-in user's own messages can be sent again.
    const std::optional<AuthUser> user = currentUserProvider();
    if (!user || message.senderId != user->id)
        return;
    // A placeholder conversation is replaced by the screen's current one; if there is none yet,
    // the id becomes empty.
    const QString conversationId =
        isTemporary(message.conversationId) ? _currentChatId.value_or(QString()) : message.conversationId;
    // A media entry whose conversation could not be made: the send again
    // makes it first.
    const bool createsConversation =
        conversationId.isEmpty() && message.type != QLatin1String("text") && m_arguments.contactId;
    // A text without a conversation stops here, because the text path below does not create one.
    if (conversationId.isEmpty() && !createsConversation)
        return;
    QPointer<ChatScreen> self(this);
    if (message.type == QLatin1String("text")) {
        // SEND clicked, or its menu entry chosen, again before the first
        // re-send has ended would send the text twice.
        if (m_resending.contains(message.id)) {
            Logger::info(QStringLiteral("⏭️ RETRY: %1 is being sent again already").arg(message.id));
            return;
        }
        // Entered before the task starts: the task runs at once up to its first wait, and a
        // removal that came before the entry would leave the message blocked.
        m_resending.insert(message.id);
        const QString content = message.content.value_or(QString());
        // Entry, engine id and guard all use the same id in this case.
        if (!isTemporary(message.id)) {
            // A stored row goes again under its own id.
            startTask(resendText(self, content, message.id, conversationId, message.id, message.id));
            return;
        }
        // A pending text never stored: it goes under a fresh real id, which
        // also confirms the entry once the row is stored.
        const QString messageId = Uuid::generateV4();
        Message row = pendingRow(messageId, conversationId, user->id);
        row.type = QStringLiteral("text");
        row.content = content;
        row.status = QStringLiteral("sending");
        // The old entry is taken out before its replacement goes in; with both present the text
        // would show twice.
        startTask(m_pending->removePendingMessages({message.id}));
        startTask(m_pending->addPendingMessage(row));
        // The new id serves as entry id and engine id, while the guard is released under the old
        // one, which was entered above.
        startTask(resendText(self, content, messageId, conversationId, messageId, message.id));
        return;
    }
    MediaSend send;
    send.kind = message.type;
    // Raises the first letter for log texts, so "image" gives "Image".
    send.word = message.type.left(1).toUpper() + message.type.mid(1);
    // The id being set is what makes startMediaSend treat this as a re-send.
    send.messageId = message.id;
    send.path = message.mediaPath.value_or(QString());
    // Empty when the conversation has yet to be made; startMediaSend then creates it.
    send.conversationId = conversationId;
    // Without a stored name the last part of the path is used: "/a/b/report.pdf" gives
    // "report.pdf".
    send.fileName = message.originalFilename.value_or(QFileInfo(send.path).fileName());
    send.mimeType = message.mediaMimeType.value_or(QString());
    send.durationMs = message.mediaDuration.value_or(0);
    // Without a local file there is nothing to upload.
    if (send.path.isEmpty())
        return;
    startMediaSend(std::move(send));
}

// --- media -----------------------------------------------------------------------

void ChatScreen::_sendImageMessage(const QString& path)
{
    // Message id and conversation id stay empty, which tells startMediaSend to make a new id and
    // to find or create the conversation.
    MediaSend send;
    send.kind = QStringLiteral("image");
    send.word = QStringLiteral("Image");
    send.path = path;
    // Set without looking at the file, whatever its extension.
    send.mimeType = QStringLiteral("image/jpeg");
    startMediaSend(std::move(send));
}

void ChatScreen::_sendVideoMessage(const QString& path)
{
    MediaSend send;
    send.kind = QStringLiteral("video");
    send.word = QStringLiteral("Video");
    send.path = path;
    // Fixed as for pictures. Length, dimensions and thumbnail are not gathered until runMediaSend,
    // so the entry can show without waiting for them.
    send.mimeType = QStringLiteral("video/mp4");
    startMediaSend(std::move(send));
}

void ChatScreen::_sendVoiceMessage(const QString& path, const QString& durationText, const QList<double>& waveform)
{
    // Checked before anything is shown, so a text that is not a length leaves no entry behind.
    const std::optional<qint64> duration = parseVoiceDurationMs(durationText);
    if (!duration) {
        Logger::error(QStringLiteral("❌ Error creating optimistic voice message: invalid duration ") + durationText);
        return;
    }
    MediaSend send;
    send.kind = QStringLiteral("voice");
    send.word = QStringLiteral("Voice");
    send.path = path;
    send.mimeType = QStringLiteral("audio/m4a");
    send.durationMs = *duration;
    // Kept as numbers for the engine; startMediaSend writes the text form into the pending row.
    send.waveform = waveform;
    startMediaSend(std::move(send));
}

void ChatScreen::_sendDocumentMessage(const QString& path, const QString& fileName, const QString& mimeType)
{
    MediaSend send;
    send.kind = QStringLiteral("document");
    send.word = QStringLiteral("Document");
    send.path = path;
    // Name and type come from the caller here, and the size is read from the file in
    // startMediaSend.
    send.fileName = fileName;
    send.mimeType = mimeType;
    startMediaSend(std::move(send));
}

// Prepares a media message in a fixed order: id, file, conversation, pending entry, send. The file
// step needs the id, the entry needs the final path and conversation, and the send needs an entry
// whose status it can change.
void ChatScreen::startMediaSend(MediaSend send)
{
    const std::optional<AuthUser> user = currentUserProvider();
    if (!user)
        return;
    // Decided before an id is filled in below, after which first sends and re-sends would look
    // alike.
    const bool resend = !send.messageId.isEmpty();
    try {
        if (!resend) {
            // The same id names the pending entry, the kept file and the engine's message.
            send.messageId = Uuid::generateV4();
            // A temporary copy (a re-encoded picture, a compressed video) stays
            // with its message, out of the way of the temporary folder's sweep.
            send.path = AttachmentFile::keepForSending(send.path, send.kind, send.messageId);
        }
        // A re-send that already knows its conversation skips this block.
        if (send.conversationId.isEmpty()) {
            if (_currentChatId) {
                send.conversationId = *_currentChatId;
            } else {
                if (!m_arguments.contactId)
                    return;
                // For contact "c42" this gives something like "temp_c42_1700000000000". The prefix
                // makes runMediaSend wait for the real id.
                send.conversationId = QStringLiteral("temp_") + *m_arguments.contactId + QLatin1Char('_')
                                      + QString::number(QDateTime::currentMSecsSinceEpoch());
                if (send.kind == QLatin1String("video"))
                    Logger::info(QStringLiteral("🔄 Creating optimistic video message with temp conversation ID: ")
                                 + send.conversationId);
                else
                    Logger::info(QStringLiteral("📱 Creating new chat on first %1 message to: ").arg(send.kind)
                                 + *m_arguments.contactId);
                // Runs beside the send. It passes the new id on through the screen and through the
                // pending entry, and runMediaSend looks in both places.
                startTask(_createChatInBackground(QPointer<ChatScreen>(this), *m_arguments.contactId, send.messageId));
            }
        }
        Message row = pendingRow(send.messageId, send.conversationId, user->id);
        row.type = send.kind;
        // A voice note has no content at all, while the other kinds carry an empty text.
        row.content = send.kind == QLatin1String("voice") ? std::optional<QString>() : QString();
        row.mediaPath = send.path;
        row.mediaMimeType = send.mimeType;
        // A video starts as "sending" because its details are gathered before the engine gets it;
        // the other kinds start as "uploading".
        row.status = send.kind == QLatin1String("video") ? QStringLiteral("sending") : QStringLiteral("uploading");
        if (send.kind == QLatin1String("voice")) {
            row.mediaDuration = send.durationMs;
            row.waveformData = waveformText(send.waveform);
        } else if (send.kind == QLatin1String("document")) {
            row.originalFilename = send.fileName;
            const QFileInfo file(send.path);
            // A file that cannot be found counts as 0 bytes, and the entry is shown all the same.
            row.mediaSize = file.exists() ? file.size() : 0;
        }
        // Shares ownership of the list, so the send can outlive the screen.
        send.pending = m_pending;
        startTask(m_pending->addPendingMessage(row));
        _scrollToBottom(true);
        // Comes last because it moves the description away, after the row has been filled from it.
        startTask(runMediaSend(QPointer<ChatScreen>(this), std::move(send)));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error creating optimistic %1 message: ").arg(send.kind)
                      + errorText(std::current_exception()));
    }
}

// Waits for a real conversation id if needed, hands the file to the engine call for its kind and
// writes the outcome into the pending entry. The screen is consulted just for its conversation id,
// so the send also finishes without it.
QCoro::Task<void> ChatScreen::runMediaSend(QPointer<ChatScreen> self, MediaSend send)
{
    const MediaSend job = send;
    const std::shared_ptr<UnifiedPendingMessages> pending = job.pending;
    // Carries the error out of the handler, since C++ does not allow co_await inside a catch block
    // and marking the entry needs one.
    std::optional<QString> failure;
    try {
        QString conversationId = job.conversationId;
        if (isTemporary(conversationId)) {
            // The conversation is being created beside this send.
            const bool idFirst = job.kind == QLatin1String("video") || job.kind == QLatin1String("document");
            // 50 rounds of 100 ms limit the wait to about five seconds. The loop ends early once a
            // real id is found.
            for (int attempt = 0; attempt < kChatWaitAttempts && isTemporary(conversationId); ++attempt) {
                // Just the first round can skip the pause, and just when the screen already knows
                // its conversation.
                if (!(idFirst && attempt == 0 && self && self->_currentChatId))
                    co_await QCoro::sleepFor(std::chrono::milliseconds(kChatWaitStepMs));
                // The screen is asked first; the entry gives the answer when the screen has gone
                // or has no id yet.
                if (self && self->_currentChatId)
                    conversationId = *self->_currentChatId;
                else if (const std::optional<QString> created = createdConversationOf(*pending, job.messageId))
                    conversationId = *created;
            }
            // The throw ends in the handler below, so a send that waited in vain is marked as
            // failed.
            if (isTemporary(conversationId))
                throw std::runtime_error(idFirst ? "Timeout waiting for chat creation" : "Timeout waiting for real chat ID");
        }
        const std::shared_ptr<MessageService> engine = messageService();
        bool ok = false;
        if (job.kind == QLatin1String("image")) {
            QCoro::Task<bool> call = engine->sendImageMessage(std::nullopt, conversationId, job.path, job.messageId);
            ok = co_await std::move(call);
        } else if (job.kind == QLatin1String("video")) {
            QCoro::Task<VideoSendMetadata> gather = gatherVideoMetadata(job.messageId, job.path);
            // Missing details do not stop the send: what could be gathered is passed on and the
            // rest stays unset.
            const VideoSendMetadata metadata = co_await std::move(gather);
            QCoro::Task<bool> call =
                engine->sendVideoMessage(std::nullopt, conversationId, metadata.durationMs, job.path, job.messageId,
                                         metadata.thumbnailPath, metadata.dimensions, metadata.sizeBytes);
            ok = co_await std::move(call);
        } else if (job.kind == QLatin1String("voice")) {
            QCoro::Task<bool> call = engine->sendVoiceMessage(
                conversationId, std::chrono::milliseconds(job.durationMs), job.path, job.messageId, job.waveform);
            ok = co_await std::move(call);
        } else {
            // Reached by any kind other than image, video and voice.
            QCoro::Task<bool> call = engine->sendDocumentMessage(std::nullopt, conversationId, job.fileName, job.path,
                                                                 job.mimeType, job.messageId);
            ok = co_await std::move(call);
        }
        if (ok) {
            // The engine was given the entry's own id, so the same id finds the entry for the
            // update.
            pending->updateMessageStatus(job.messageId, QStringLiteral("sent"));
            Logger::info(QStringLiteral("✅ %1 message processed successfully: ").arg(job.word) + job.messageId);
        } else {
            // The engine refused without throwing. A thrown error gets a reason starting with
            // "Exception: " below, so the two can be told apart.
            const QString reason = QStringLiteral("Upload failed");
            QCoro::Task<void> marking = pending->markAsFailed(job.messageId, reason);
            co_await std::move(marking);
            Logger::error(QStringLiteral("❌ %1 message failed to send: ").arg(job.word) + job.messageId);
        }
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (failure) {
        Logger::error(QStringLiteral("❌ %1 message processing error: ").arg(job.word) + *failure);
        const QString reason = QStringLiteral("Exception: ") + *failure;
        QCoro::Task<void> marking = pending->markAsFailed(job.messageId, reason);
        co_await std::move(marking);
    }
}

// Creates the conversation for a media message already under way. Unlike in sendText, a failure is
// recorded on the message's entry rather than shown in the snack bar, because the message is
// already on display.
QCoro::Task<void> ChatScreen::_createChatInBackground(QPointer<ChatScreen> self, QString contactId,
                                                      QString messageId)
{
    if (!self)
        co_return;
    // Taken while the screen is known to exist, as it may be gone after the wait.
    const std::shared_ptr<UnifiedPendingMessages> pending = self->m_pending;
    QPointer<QDialog> dialog = self->openCreationDialog();
    Logger::info(QStringLiteral("🔄 BACKGROUND: Creating real chat for contact: ") + contactId);
    std::optional<QString> failure;
    try {
        QCoro::Task<Chat> creating = databaseService().getOrCreateDirectChat(contactId);
        const Chat chat = co_await std::move(creating);
        if (self) {
            self->_setCurrentChatId(chat.id);
            ActiveChatManager::instance().setActiveChatId(chat.id, self.data());
        }
        // Done with or without a screen: createdConversationOf reads this change, which is how a
        // send without its screen learns the id.
        pending->updateMessageConversationId(messageId, chat.id);
        if (self)
            self->closeCreationDialog(dialog);
    } catch (...) {
        // Kept for after the handler, where waiting is allowed again.
        failure = errorText(std::current_exception());
    }
    if (!failure)
        co_return;
    Logger::error(QStringLiteral("❌ BACKGROUND: Failed to create chat: ") + *failure);
    // The dialog refuses Escape, so it has to be closed on failure as well as on success.
    if (self)
        self->closeCreationDialog(dialog);
    const QString reason = QStringLiteral("Chat creation failed: ") + *failure;
    QCoro::Task<void> marking = pending->markAsFailed(messageId, reason);
    co_await std::move(marking);
}

void ChatScreen::_handleSharedMedia()
{
    m_sharedMediaHandled = true;
    // One item is handed over at most: an image goes before a video, and a video before a
    // document.
    if (m_arguments.sharedImagePath) {
        Logger::info(QStringLiteral("📤 SHARE: Calling MessageInput.handleSharedImage()"));
        MessageInput::handleSharedImage(*m_arguments.sharedImagePath);
    } else if (m_arguments.sharedVideoPath) {
        Logger::info(QStringLiteral("📤 SHARE: Calling MessageInput.handleSharedVideo()"));
        MessageInput::handleSharedVideo(*m_arguments.sharedVideoPath);
    } else if (m_arguments.sharedDocument) {
        const QVariantMap& document = *m_arguments.sharedDocument;
        Logger::info(QStringLiteral("📤 SHARE: Calling MessageInput.handleSharedDocument()"));
        // Keys absent from the map give empty strings and a size of 0.
        MessageInput::handleSharedDocument(document.value(QStringLiteral("path")).toString(),
                                           document.value(QStringLiteral("fileName")).toString(),
                                           document.value(QStringLiteral("mimeType")).toString(),
                                           document.value(QStringLiteral("fileSize")).toLongLong());
    }
}

void ChatScreen::resendMedia(const Message& message, MediaBubbleActions::ResendMode mode)
{
    // The set is shared with the text re-sends, and message ids keep the two apart.
    if (m_resending.contains(message.id)) {
        Logger::info(QStringLiteral("⏭️ RETRY: %1 is being sent again already").arg(message.id));
        return;
    }
    m_resending.insert(message.id);
    startTask(runMediaResend(QPointer<ChatScreen>(this), message, mode));
}

// Sends a media row again straight through the engine, under its own id and without a new pending
// entry. The message is held by value because the row it came from may change or go during the
// waits.
QCoro::Task<void> ChatScreen::runMediaResend(QPointer<ChatScreen> self, Message message,
                                             MediaBubbleActions::ResendMode mode)
{
    const bool voice = MessageBubble::kindOf(message) == BubbleKind::Voice;
    // A voice note's "SEND" chip sends it as it stands: no reset, and no
    // notice of its outcome, which shows in the row.
    const bool fromTheBeginning = mode == MediaBubbleActions::ResendMode::FromTheBeginning;
    bool voiceRetryFailed = false;
    try {
        // A missing engine is thrown into the handler below, so it is logged and reported like
        // other errors.
        const std::shared_ptr<MessageService> engine = messageService();
        if (!engine)
            throw std::runtime_error("No message service is running");
        // Empty content counts as no caption.
        const std::optional<QString> caption =
            message.content && !message.content->isEmpty() ? message.content : std::nullopt;
        if (message.type == QLatin1String("image")) {
            // The engine stops a send whose row still reads "cancelled".
            QCoro::Task<void> reset = DatabaseService::instance().updateMessageUploadStatus(
                message.id, QStringLiteral("pending"), std::nullopt, 0.0);
            co_await std::move(reset);
            QCoro::Task<bool> call =
                engine->sendImageMessage(caption, message.conversationId, *message.mediaPath, message.id);
            const bool ok = co_await std::move(call);
            Logger::info(ok ? QStringLiteral("✅ IMAGE BUBBLE: Retry initiated successfully")
                            : QStringLiteral("❌ IMAGE BUBBLE: Retry failed to initiate"));
        } else if (voice) {
            if (fromTheBeginning) {
                QCoro::Task<void> reset = DatabaseService::instance().updateMessageUploadStatus(
                    message.id, QStringLiteral("pending"), std::nullopt, 0.0);
                co_await std::move(reset);
            }
            // Stays empty when the stored text is missing or cannot be read.
            QList<double> waveform;
            try {
                waveform = MessageBubble::parseWaveformData(message.waveformData.value_or(QString()));
            } catch (const std::exception&) {
                // Stored bars that cannot be read are not sent on; the note goes without them.
            }
            // A note without a stored length is sent with 0 ms.
            QCoro::Task<bool> call = engine->sendVoiceMessage(
                message.conversationId, std::chrono::milliseconds(message.mediaDuration.value_or(0)),
                *message.mediaPath, message.id, waveform);
            const bool ok = co_await std::move(call);
            Logger::info(ok ? QStringLiteral("✅ VOICE BUBBLE: Retry initiated successfully")
                            : QStringLiteral("❌ VOICE BUBBLE: Retry failed to initiate"));
        } else if (message.type == QLatin1String("video")) {
            co_await resendVideo(engine, message, caption);
        } else if (message.type == QLatin1String("document") && message.originalFilename && message.mediaMimeType) {
            // Name and type can be read directly because this branch requires both to be present.
            QCoro::Task<bool> call =
                engine->sendDocumentMessage(caption, message.conversationId, *message.originalFilename,
                                            *message.mediaPath, *message.mediaMimeType, message.id);
            // The result is not looked at, but the wait keeps the guard in place until the send
            // has ended.
            co_await std::move(call);
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ ") + MediaBubbleActions::bubbleLabel(message) + QStringLiteral("Failed to retry send: ")
                      + errorText(std::current_exception()));
        // Just a flag, so that the guard is released before the notice is shown.
        voiceRetryFailed = voice && fromTheBeginning;
    }
    // Reached after success and failure alike, since the handler above keeps errors in; the
    // message can then be sent again.
    if (self)
        self->m_resending.remove(message.id);
    // A voice note whose retry could not even be made says so; one the
    // engine refused shows as the row's own status.
    if (voiceRetryFailed && self)
        self->m_snackBar->showMessage(tr("Failed to retry sending"), 2000, true);
}
