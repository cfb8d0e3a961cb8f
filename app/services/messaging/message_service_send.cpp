/*
 * Sends outgoing text messages and settles those an earlier run left "sending". A send stores the
 * text locally, reads the recipient beside that, encrypts, inserts the row in the backend and then
 * moves the local status to "sent", or to "failed" when a stage gives up. Recovery asks the
 * backend which of the left messages arrived, and then adopts, re-sends or fails each text, while
 * attachments go to the upload manager. The two meet in a shared set of running text ids, which
 * keeps recovery away from a text whose send is still alive. Sending and recovery can outlive the
 * service while suspended, so they hold a QPointer and test it after waits.
 */
#include "services/messaging/message_service.h"
#include "utils/failure_text.h"

#include "backend/supabase_client.h"
#include "services/media/background_upload_manager.h"
#include "services/media/transfers/media_transfer_context.h"
#include "services/store/database_service.h"
#include "utils/iso_time.h"
#include "utils/logger.h"
#include "utils/owned_files.h"
#include "utils/uuid.h"

#include <QFile>
#include <QJsonArray>
#include <QTimer>

#include <exception>

namespace {

// A backend failure passed on as an exception that means "no answer came".
bool isNetworkException(std::exception_ptr failure)
{
    // The type behind an exception_ptr can only be seen by rethrowing it and letting the catch
    // clauses sort it. A BackendException counts when its own error says it is a network one;
    // anything else gives false. The pointer must hold an exception, since std::rethrow_exception
    // has no defined result for a null one.
    try {
        std::rethrow_exception(failure);
    } catch (const yorv::backend::BackendException& error) {
        return error.error().isNetwork();
    } catch (...) {
        return false;
    }
}

} // namespace

namespace {

// Marks a text's send as running for as long as the send's coroutine lives.
struct RunningSend {
    // The entry is made here and taken out in the destructor, so each way out of the coroutine
    // clears it: a normal return, an early return or an exception.
    RunningSend(std::shared_ptr<QSet<QString>> sends, QString id) : m_sends(std::move(sends)), m_id(std::move(id))
    {
        m_sends->insert(m_id);
    }
    ~RunningSend() { m_sends->remove(m_id); }
    // A copy would take the id out of the set when it is destroyed, while the send it stands for
    // is still running.
    RunningSend(const RunningSend&) = delete;
    RunningSend& operator=(const RunningSend&) = delete;

private:
    // Shared ownership, because a suspended send may finish after the service is gone and its
    // destructor still has to reach the set.
    std::shared_ptr<QSet<QString>> m_sends;
    QString m_id;
};

} // namespace

// The result tells whether the text was stored, not whether it was delivered: a missing recipient,
// a failed encryption or a failed insert ends as status "failed" on the stored row and still gives
// true. False means that storing failed or that an exception escaped the stages. Passing an id
// that is already stored makes this a retry of that message.
QCoro::Task<bool> MessageService::sendMessage(QString content, QString conversationId,
                                              std::optional<QString> providedMessageId)
{
    QPointer<MessageService> self(this);
    // The id is settled before anything else because the running mark, the stored row and the
    // backend row all have to carry the same one.
    if (!providedMessageId)
        providedMessageId = Uuid::generateV4();
    // Set before the first co_await, so a recovery that runs while this send is suspended already
    // finds the id and leaves the text alone.
    const RunningSend running(m_textSends, *providedMessageId);
    try {
        // The recipient does not depend on the stored text: its read runs
        // beside the local steps.
        const std::optional<QString> sender = currentUserId();
        // A QCoro::Task starts running when it is created, so the read is under way before it is
        // awaited in deliverOutgoingText. Without a signed-in user a task that finishes at once
        // with nullopt takes its place, which gives both branches the same type.
        QCoro::Task<std::optional<QString>> recipient =
            sender ? getRecipientFromConversation(conversationId, *sender)
                   : []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }();
        const std::optional<OutgoingText> text = co_await storeOutgoingText(content, conversationId, providedMessageId);
        if (!text)
            co_return false;
        // The text is stored by now, so the answer is true even though the service went away
        // before delivery.
        if (!self)
            co_return true;
        // The participant and access checks only reach the log, whatever
        // becomes of the send.
        runBackgroundOperations(text->conversationId, text->userId, text->messageId, QStringLiteral("text"));
        co_await deliverOutgoingText(*text, std::move(recipient));
        co_return true;
    } catch (...) {
        // A failure that escaped the handlers of the stages.
        Logger::info(QStringLiteral("❌ STORAGE ERROR: Failed to save message locally: %1").arg(failureText(std::current_exception())));
        co_return false;
    }
}

// Gives the stored text, or nullopt after logging the reason; exceptions do not leave it. A new id
// gets a new row, while a known id has its old encryption data cleared and its status set back to
// "sending".
QCoro::Task<std::optional<MessageService::OutgoingText>> MessageService::storeOutgoingText(
    QString content, QString conversationId, std::optional<QString> providedMessageId)
{
    QPointer<MessageService> self(this);
    try {
        const std::optional<QString> user = currentUserId();
        if (!user)
            throw std::runtime_error("No authenticated user available");
        // The braces fill the fields by position: message id, conversation id, user id, content.
        // All four are strings, so a swap would compile without complaint.
        OutgoingText text{providedMessageId.value_or(Uuid::generateV4()), conversationId, *user, content};
        Logger::info(QStringLiteral("📤 Sending message to conversation %1 with ID: %2").arg(conversationId, text.messageId));
        // The chat (and with it the peer, whose key check starts at once) is
        // looked up first, beside the look for an earlier try of this text.
        QCoro::Task<Chat> chatLookup = m_databaseService->getOrCreateChatForConversation(conversationId);
        // Both lookups are started before either is awaited, which is what lets them overlap. The
        // chat is awaited first because the key check needs its participant.
        QCoro::Task<std::optional<Message>> earlierTry = m_databaseService->getMessageById(text.messageId);
        const Chat chat = co_await std::move(chatLookup);
        // The peer's key is checked while the text is stored and its
        // recipient read, rather than after.
        if (const QString peer = chat.participantId.value_or(QString());
            m_context->startSendKeyCheck && Uuid::isValid(peer) && peer != text.userId)
            m_context->startSendKeyCheck(text.userId, peer);
        // An existing row means that this id was tried before. Its encryption data has to go
        // before the new attempt, and since cleanupEncryptionData logs its own errors instead of
        // throwing, a cleanup that fails does not stop the retry.
        const std::optional<Message> existing = co_await std::move(earlierTry);
        if (existing) {
            Logger::info(QStringLiteral("🔄 RETRY: Message already exists, cleaning up encryption data first"));
            co_await cleanupEncryptionData(text.messageId);
        }
        // A retry must not insert a second local row under the same id, so it changes the status
        // alone and leaves the stored content as it is.
        if (!existing)
            co_await m_databaseService->sendTextMessage(chat.id, content, text.messageId, text.userId);
        else
            co_await updateMessageStatusForSend(text.messageId, QStringLiteral("sending"));
        Logger::info(QStringLiteral("💾 Message saved locally with status: sending (%1)").arg(text.messageId));
        co_return text;
    } catch (...) {
        Logger::info(QStringLiteral("❌ STORAGE ERROR: Failed to save message locally: %1").arg(failureText(std::current_exception())));
        co_return std::nullopt;
    }
}

// Runs the stages in order: recipient, encryption, insert. The first one that fails marks the
// message "failed" and ends the delivery, so there is no automatic second send from here. An
// exception from a status update itself is not caught here and reaches the handler in sendMessage.
QCoro::Task<void> MessageService::deliverOutgoingText(OutgoingText text,
                                                    QCoro::Task<std::optional<QString>> recipientRead)
{
    QPointer<MessageService> self(this);
    const std::optional<QString> recipient = co_await std::move(recipientRead);
    if (!self)
        co_return;
    if (!recipient) {
        Logger::info(QStringLiteral("⚠️ No recipient key found - marking as failed (user can retry manually)"));
        co_await updateMessageStatusForSend(text.messageId, QStringLiteral("failed"));
        co_return;
    }
    const std::optional<MessagingCipherText> encrypted = co_await encryptOutgoingText(text, *recipient);
    if (!self)
        co_return;
    if (!encrypted) {
        co_await updateMessageStatusForSend(text.messageId, QStringLiteral("failed"));
        co_return;
    }
    // C++ does not allow co_await inside a catch handler. The failure is therefore carried out of
    // the block as text, and the "failed" status is written afterwards.
    QString failure;
    try {
        co_await insertAndConfirmText(text, *encrypted);
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    if (!self)
        co_return;
    if (!failure.isEmpty()) {
        Logger::info(QStringLiteral("⚠️ Unknown error - marking as failed (user can retry manually): %1").arg(failure));
        co_await updateMessageStatusForSend(text.messageId, QStringLiteral("failed"));
        co_return;
    }
    m_processedMessageIds.insert(text.messageId);
    // The text is copied into the lambda because this coroutine will have ended when the timer
    // fires. With the service as context object, Qt drops the call if the service is destroyed
    // within the two seconds.
    QTimer::singleShot(std::chrono::seconds(2), this, [this, text]() {
        rapidStatusCheck(text.messageId, text.conversationId, text.userId);
    });
    co_await refreshConversationSubscription();
}

// An unset encryption callback is thrown into the same handler as a failed encryption, so the
// caller sees one kind of failure: nullopt. No member is used after the co_await, which is why
// there is no QPointer test here.
QCoro::Task<std::optional<MessagingCipherText>> MessageService::encryptOutgoingText(OutgoingText text, QString recipient)
{
    try {
        if (!m_context->encryptMessage)
            throw std::runtime_error("no encryption service");
        MessagingCipherText encrypted =
            co_await m_context->encryptMessage(text.content, text.userId, recipient, text.conversationId);
        co_return encrypted;
    } catch (...) {
        Logger::info(QStringLiteral("⚠️ Encryption failed - marking as failed (user can retry manually): %1")
                         .arg(failureText(std::current_exception())));
        co_return std::nullopt;
    }
}

// Order matters: the local status becomes "sent" once the backend has answered with the row, not
// before. A failed insert leaves through an exception, which deliverOutgoingText turns into
// "failed".
QCoro::Task<void> MessageService::insertAndConfirmText(OutgoingText text, MessagingCipherText encrypted)
{
    QPointer<MessageService> self(this);
    // The plain text does not go into this row: "content" is sent empty, and the ciphertext and
    // its metadata travel in their own columns. The row says "sent" from the start, while the
    // local copy stays "sending" until the insert is confirmed.
    const QJsonObject row{{QStringLiteral("id"), text.messageId},
                          {QStringLiteral("conversation_id"), text.conversationId},
                          {QStringLiteral("sender_id"), text.userId},
                          {QStringLiteral("content"), QString()},
                          {QStringLiteral("encrypted_content"), encrypted.encrypted},
                          {QStringLiteral("encryption_metadata"), encrypted.json},
                          {QStringLiteral("is_encrypted"), true},
                          {QStringLiteral("message_type"), QStringLiteral("text")},
                          {QStringLiteral("status"), QStringLiteral("sent")}};
    const std::optional<QJsonObject> stored = co_await insertTextRow(row);
    if (!self)
        co_return;
    const QString createdAt = stored ? stored->value(QStringLiteral("created_at")).toString() : QString();
    const QDateTime serverTime = QDateTime::fromString(createdAt, Qt::ISODateWithMs);
    // A missing or unreadable created_at gives an invalid time. The timestamp step is then
    // skipped, and the message still becomes "sent".
    if (serverTime.isValid()) {
        co_await m_databaseService->updateMessageServerTimestamp(text.messageId, serverTime);
        Logger::info(QStringLiteral("⏰ Stored server timestamp for sync: %1 (display time unchanged)").arg(createdAt));
        if (!self)
            co_return;
    }
    co_await updateMessageStatusForSend(text.messageId, QStringLiteral("sent"));
    Logger::info(QStringLiteral("Message sent to Supabase successfully: %1").arg(text.messageId));
}

// Either returns the backend's row or throws; the row's created_at is what the caller needs.
// Writing the same row twice does no harm because its id was chosen on this side and stays the
// same over the attempts.
QCoro::Task<std::optional<QJsonObject>> MessageService::insertTextRow(QJsonObject row)
{
    yorv::backend::SupabaseClient* backend = client();
    if (!backend)
        throw std::runtime_error("Failed to insert text message: no backend client");
    // The first attempt inserts; a later one (after a time-out whose insert
    // may have landed) writes the same row with the upsert form.
    auto attempts = std::make_shared<int>(0);
    // The counter sits behind a shared_ptr so that copies of this callable count together. The
    // first run reads 0 and inserts; the second reads 1 and upserts on "id", so a row left by a
    // timed-out insert is written over instead of being refused as a duplicate.
    const MessagingContext::RestCall call0 = [backend, row, attempts]() {
            auto query = backend->from(QStringLiteral("messages"));
            if ((*attempts)++ == 0)
                query.insert(row);
            else
                query.upsert(row, QStringLiteral("id"));
            return query.select(QStringLiteral("*")).single().execute();
        };
    const MessagingQueryResult result = co_await guarded(
        QStringLiteral("insert_text_message"),
        call0,
        3, std::chrono::seconds(15));
    if (result.ok())
        co_return result.value().toObject();
    // 23505 is PostgreSQL's code for a broken unique constraint. A re-send can meet it on its
    // first attempt, because the counter starts at 0 again with each call and so begins with a
    // plain insert, even if an earlier send had landed.
    if (result.error().code == QLatin1String("23505")) {
        // Our own id already stored by an earlier attempt: fetch it back.
        const QString id = row.value(QStringLiteral("id")).toString();
        const yorv::backend::QueryBuilder fetch =
            backend->from(QStringLiteral("messages")).select(QStringLiteral("*")).eq(QStringLiteral("id"), id).single();
        auto fetched = co_await fetch.execute();
        // If the row cannot be fetched back, control falls through and the original duplicate
        // error is thrown, not the error of the fetch.
        if (fetched.ok())
            co_return fetched->object();
    }
    // The error is copied and only its message gets the prefix, so its code and its other fields
    // still reach the handlers.
    yorv::backend::BackendError error = result.error();
    error.message = QStringLiteral("Failed to insert text message: ") + error.message;
    throw yorv::backend::BackendException(error);
}

// Started from a timer with nobody awaiting the task, so it has to handle its own exceptions. The
// check goes on for a local status of "sent" or "delivered"; a missing row or another status, such
// as "failed" or "read", ends it without asking the backend.
QCoro::Task<void> MessageService::rapidStatusCheck(QString messageId, QString conversationId, QString userId)
{
    try {
        const std::optional<Message> row = co_await m_databaseService->getMessageById(messageId);
        if (!row || (row->status != QLatin1String("sent") && row->status != QLatin1String("delivered")))
            co_return;
        Logger::info(QStringLiteral("🔍 RAPID MESSAGE CHECK: Verifying status for %1").arg(messageId));
        co_await batchCheckRecentMessageStatuses(conversationId, userId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ RAPID MESSAGE CHECK: Failed: %1").arg(failureText(std::current_exception())));
    }
}

// Takes two routes: "failed" goes straight to the database, and any other status goes through the
// status manager, whose answer is ignored. Callers therefore do not learn whether the status was
// really changed.
QCoro::Task<void> MessageService::updateMessageStatusForSend(QString messageId, QString status)
{
    if (status == QLatin1String("failed")) {
        // Past the forward-only order on purpose (a failed send is shown as
        // such until the user sends it again), but only over a message still
        // being sent: a re-send that fails leaves "sent" or "delivered" as
        // the backend gave them.
        const bool failed = co_await m_databaseService->markSendFailed(messageId);
        if (!failed)
            Logger::info(QStringLiteral("⏭️ %1 is no longer being sent - its status stays").arg(messageId));
        co_return;
    }
    (void)co_await m_statusManager->updateMessageStatus(messageId, status, StatusUpdateSource::sending);
}

// Gives the first other member found, so with several other members the choice follows the order
// of the answer. Failures are logged and come back as nullopt instead of an exception, which the
// caller treats just like a conversation without a recipient.
QCoro::Task<std::optional<QString>> MessageService::getRecipientFromConversation(QString conversationId,
                                                                                  QString senderId)
{
    try {
        yorv::backend::SupabaseClient* backend = client();
        if (!backend)
            throw std::runtime_error("no backend client");
        // Only the other members are asked for: one answer names one of
        // them whatever the backend's row cap, even a cap of one row.
        const MessagingContext::RestCall call1 = [backend, conversationId, senderId]() {
                return backend->from(QStringLiteral("participants"))
                    .select(QStringLiteral("user_id"))
                    .eq(QStringLiteral("conversation_id"), conversationId)
                    .neq(QStringLiteral("user_id"), senderId)
                    .execute();
            };
        const MessagingQueryResult result = co_await guarded(
            QStringLiteral("get_conversation_participants"),
            call1,
            3, std::chrono::seconds(10));
        if (!result.ok()) {
            Logger::error(QStringLiteral("❌ Failed to get conversation participants: %1").arg(result.error().message));
            co_return std::nullopt;
        }
        for (const QJsonValue& row : result.value().toArray()) {
            const QString userId = row.toObject().value(QStringLiteral("user_id")).toString();
            if (!userId.isEmpty() && userId != senderId)
                co_return userId;
        }
        // No other member: the conversation has none at all, or only the sender.
        const bool senderOnly = co_await hasAnyParticipant(conversationId);
        // The first query left the sender out, so its empty answer could not tell an empty
        // conversation from one with the sender alone. This second look only picks the wording of
        // the log: the result is nullopt either way, and a failed look reads as "no participants".
        if (senderOnly)
            Logger::info(QStringLiteral("⚠️ Could not find recipient in conversation: %1").arg(conversationId));
        else
            Logger::info(QStringLiteral("⚠️ No participants found in conversation: %1").arg(conversationId));
        co_return std::nullopt;
    } catch (...) {
        Logger::info(QStringLiteral("❌ Error getting recipient from conversation: %1").arg(failureText(std::current_exception())));
        co_return std::nullopt;
    }
}

// False covers three cases: no backend client, a failed request and an empty answer. It must not
// be taken as proof that the conversation is empty.
QCoro::Task<bool> MessageService::hasAnyParticipant(QString conversationId)
{
    yorv::backend::SupabaseClient* backend = client();
    if (!backend)
        co_return false;
    const MessagingContext::RestCall call = [backend, conversationId]() {
        return backend->from(QStringLiteral("participants"))
            .select(QStringLiteral("user_id"))
            .eq(QStringLiteral("conversation_id"), conversationId)
            .limit(1)
            .execute();
    };
    const MessagingQueryResult result =
        co_await guarded(QStringLiteral("get_conversation_participants"), call, 3, std::chrono::seconds(10));
    co_return result.ok() && !result.value().toArray().isEmpty();
}

void MessageService::runBackgroundOperations(QString conversationId, QString userId, QString messageId, QString kind)
{
    QPointer<MessageService> self(this);
    // A delay of zero puts the checks into a later turn of the event loop, so the caller goes on
    // with delivery first. It needs a running event loop in the service's thread.
    QTimer::singleShot(0, this, [self, conversationId, userId, messageId, kind]() {
        if (!self)
            return;
        // The coroutine gets its values as parameters, not as captures. Parameters are copied into
        // the coroutine's frame, whereas captures live in the lambda object, which is gone at the
        // end of this statement while the coroutine may still be suspended. Nobody awaits the
        // task, hence the catch-all inside.
        [](QPointer<MessageService> self, QString conversationId, QString userId, QString messageId,
           QString kind) -> QCoro::Task<void> {
            try {
                Logger::info(QStringLiteral("🔄 BACKGROUND: Starting network operations for %1 message %2").arg(kind, messageId));
                co_await self->ensureParticipantsExist(conversationId, userId);
                if (!self)
                    co_return;
                const bool access = co_await self->validateUserConversationAccess(userId, conversationId);
                if (!access)
                    Logger::info(QStringLiteral("❌ BACKGROUND: User not participant in conversation %1 - message %2 may fail")
                                     .arg(conversationId, messageId));
                else
                    Logger::info(QStringLiteral("✅ BACKGROUND: Network operations complete for %1 message %2").arg(kind, messageId));
            } catch (...) {
                Logger::info(QStringLiteral("❌ BACKGROUND: Error in network operations for %1 message %2: %3")
                                 .arg(kind, messageId, failureText(std::current_exception())));
            }
        }(self, conversationId, userId, messageId, kind);
    });
}

// Fills in participants for a conversation that has none, and only if it is known not to be a
// group and this user created it. Each other case returns early and changes nothing. Errors end in
// the log, so the access check after it still runs.
QCoro::Task<void> MessageService::ensureParticipantsExist(QString conversationId, QString userId)
{
    try {
        yorv::backend::SupabaseClient* backend = client();
        if (!backend)
            throw std::runtime_error("no backend client");
        Logger::info(QStringLiteral("🔍 Ensuring participants exist for conversation: %1").arg(conversationId));
        const MessagingContext::RestCall call2 = [backend, conversationId]() {
                return backend->from(QStringLiteral("participants"))
                    .select(QStringLiteral("user_id"))
                    .eq(QStringLiteral("conversation_id"), conversationId)
                    .execute();
            };
        const MessagingQueryResult participants = co_await guarded(
            QStringLiteral("check_existing_participants"),
            call2,
            3, std::chrono::seconds(10));
        // A failed read has to stop here: treated as an empty list, it would lead to adding
        // participants to a conversation that may already have some.
        if (!participants.ok()) {
            Logger::error(QStringLiteral("❌ Failed to check participants: %1").arg(participants.error().message));
            co_return;
        }
        if (!participants.value().toArray().isEmpty()) {
            Logger::info(QStringLiteral("✅ Participants already exist: %1 found").arg(participants.value().toArray().size()));
            co_return;
        }
        Logger::info(QStringLiteral("⚠️ No participants found - checking conversation details"));
        const MessagingContext::RestCall call3 = [backend, conversationId]() {
                return backend->from(QStringLiteral("conversations"))
                    .select(QStringLiteral("*"))
                    .eq(QStringLiteral("id"), conversationId)
                    .maybeSingle()
                    .execute();
            };
        const MessagingQueryResult details = co_await guarded(
            QStringLiteral("get_conversation_details"),
            call3,
            3, std::chrono::seconds(10));
        if (!details.ok()) {
            Logger::error(QStringLiteral("❌ Failed to get conversation: %1").arg(details.error().message));
            co_return;
        }
        const QJsonObject conversation = details.value().toObject();
        // No matching row also ends up here, since a JSON value that is not an object turns into
        // an empty object.
        if (conversation.isEmpty()) {
            Logger::info(QStringLiteral("❌ Conversation not found: %1").arg(conversationId));
            co_return;
        }
        const QJsonValue isGroup = conversation.value(QStringLiteral("is_group"));
        // Only an explicit false goes on. A missing or null "is_group" leaves the kind unknown,
        // and the participants are then left alone.
        if (!isGroup.isBool() || isGroup.toBool())
            co_return;
        // Only the conversation's creator may add its participants.
        if (conversation.value(QStringLiteral("created_by")).toString() != userId) {
            Logger::info(QStringLiteral("⚠️ Not the creator of conversation %1 - participants left as they are").arg(conversationId));
            co_return;
        }
        // The creator is always in the list; the other members are guessed from who has written in
        // the conversation, looking at ten messages at most.
        QStringList ids{userId};
        const MessagingContext::RestCall call4 = [backend, conversationId]() {
                return backend->from(QStringLiteral("messages"))
                    .select(QStringLiteral("sender_id"))
                    .eq(QStringLiteral("conversation_id"), conversationId)
                    .limit(10)
                    .execute();
            };
        const MessagingQueryResult senders = co_await guarded(
            QStringLiteral("get_conversation_messages"),
            call4,
            3, std::chrono::seconds(10));
        // A failed read is not fatal here: the creator is then added alone.
        if (senders.ok()) {
            // Repeated senders are dropped. With creator A and messages from A, B, B, the list
            // grows from [A] to [A, B], and two rows are written.
            for (const QJsonValue& row : senders.value().toArray()) {
                const QString sender = row.toObject().value(QStringLiteral("sender_id")).toString();
                if (!sender.isEmpty() && !ids.contains(sender))
                    ids.append(sender);
            }
        }
        if (ids.size() == 1)
            Logger::info(QStringLiteral("⚠️ Could not determine other participant - will be added when they interact"));
        QJsonArray rows;
        const QString joinedAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        for (const QString& id : std::as_const(ids))
            rows.append(QJsonObject{{QStringLiteral("conversation_id"), conversationId},
                                    {QStringLiteral("user_id"), id},
                                    {QStringLiteral("joined_at"), joinedAt}});
        // The conflict key is the pair of conversation and user, so a participant who was added
        // since the check above is merged instead of making the whole write fail.
        const yorv::backend::QueryBuilder upsert =
            backend->from(QStringLiteral("participants")).upsert(rows, QStringLiteral("conversation_id,user_id"));
        auto upserted = co_await upsert.execute();
        if (!upserted.ok())
            throw std::runtime_error(upserted.error().toString().toStdString());
        Logger::info(QStringLiteral("✅ Added %1 participants to conversation").arg(ids.size()));
    } catch (...) {
        Logger::info(QStringLiteral("❌ Error ensuring participants: %1").arg(failureText(std::current_exception())));
    }
}

// Answers false for a user who is not a participant and for errors other than network ones. When
// no answer could be had, it answers true, so being offline is not reported as missing access. A
// network failure may come as an error result or as an exception, and both paths are handled
// alike.
QCoro::Task<bool> MessageService::validateUserConversationAccess(QString userId, QString conversationId)
{
    try {
        yorv::backend::SupabaseClient* backend = client();
        if (!backend)
            throw std::runtime_error("no backend client");
        const MessagingContext::RestCall call5 = [backend, userId, conversationId]() {
                return backend->from(QStringLiteral("participants"))
                    .select(QStringLiteral("conversation_id"))
                    .eq(QStringLiteral("user_id"), userId)
                    .eq(QStringLiteral("conversation_id"), conversationId)
                    .limit(1)
                    .execute();
            };
        const MessagingQueryResult result = co_await guarded(
            QStringLiteral("validate_conversation_access"),
            call5,
            3, std::chrono::seconds(10));
        if (result.ok())
            co_return !isEmptyAnswer(result.value());
        if (result.error().isNetwork()) {
            Logger::info(QStringLiteral("⚠️ Network error during validation - assuming user has access (offline mode)"));
            co_return true;
        }
        Logger::error(QStringLiteral("❌ Failed to validate access: %1").arg(result.error().message));
        co_return false;
    } catch (...) {
        const QString failure = failureText(std::current_exception());
        if (isNetworkException(std::current_exception())) {
            Logger::info(QStringLiteral("⚠️ Network error during validation - assuming user has access (offline mode)"));
            co_return true;
        }
        Logger::info(QStringLiteral("❌ Error validating conversation access: %1").arg(failure));
        co_return false;
    }
}

// Prepares a message for a new attempt by removing what the last encryption left behind. The file
// goes before the row is changed, because the update clears the path that leads to it. Errors are
// logged and not passed on.
QCoro::Task<void> MessageService::cleanupEncryptionData(QString messageId)
{
    try {
        Logger::info(QStringLiteral("🧹 CLEANUP: Starting encryption cleanup for message: %1").arg(messageId));
        const std::optional<Message> row = co_await m_databaseService->getMessageById(messageId);
        if (!row) {
            Logger::warning(QStringLiteral("⚠️ CLEANUP: Message not found: %1").arg(messageId));
            co_return;
        }
        // A path that starts with "http", which includes "https", is a remote address and not a
        // local file, so there is nothing to delete on disk.
        if (row->encryptedMediaPath && !row->encryptedMediaPath->startsWith(QLatin1String("http"))) {
            QString error;
            // Only files of the application's own folders are ever removed.
            const OwnedFiles::Outcome outcome = OwnedFiles::deleteIfOwned(*row->encryptedMediaPath, &error);
            // None of the outcomes stops the cleanup: the database columns below are cleared even
            // if the file could not be removed.
            if (outcome == OwnedFiles::Outcome::Deleted)
                Logger::info(QStringLiteral("✅ CLEANUP: Deleted encrypted file: %1").arg(*row->encryptedMediaPath));
            else if (outcome == OwnedFiles::Outcome::Failed || outcome == OwnedFiles::Outcome::NotOwned)
                Logger::warning(QStringLiteral("⚠️ CLEANUP: Could not delete encrypted file: %1")
                                    .arg(error.isEmpty() ? QStringLiteral("not an application file") : error));
        }
        // The id is bound to the placeholder instead of being put into the SQL text. The statement
        // leaves the message's content and status columns untouched.
        const SqlValues args{messageId};
        co_await m_databaseService->database().customStatement(
            QStringLiteral("UPDATE messages SET iv = NULL, auth_tag = NULL, key_id = NULL, encrypted_content = NULL, "
                           "encrypted_media_path = NULL, encryption_error = NULL, is_encrypted = 0, "
                           "encryption_status = 'none' WHERE id = ?"),
            args);
        Logger::info(QStringLiteral("✅ CLEANUP: Encryption data cleared from database for: %1").arg(messageId));
        Logger::info(QStringLiteral("✅ CLEANUP: Message ready for fresh retry (original data preserved)"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ CLEANUP: Error during encryption cleanup for %1: %2")
                          .arg(messageId, failureText(std::current_exception())));
    }
}

namespace {

// Marks a recovery of messages left "sending" as running for as long as it lives.
class RunningRecovery {
public:
    // Sets the flag without testing it, so the caller has to make sure first that no recovery is
    // running; otherwise the first of the two to end would clear the flag for both.
    explicit RunningRecovery(std::shared_ptr<bool> running) : m_running(std::move(running)) { *m_running = true; }
    ~RunningRecovery() { *m_running = false; }
    RunningRecovery(const RunningRecovery&) = delete;
    RunningRecovery& operator=(const RunningRecovery&) = delete;

private:
    std::shared_ptr<bool> m_running;
};

// The two lists split recovery into its two paths: these texts are settled by recoverText, while
// the attachment kinds are handed to the upload manager.
const QStringList kTextKind{QStringLiteral("text")};
const QStringList kAttachmentKinds{QStringLiteral("image"), QStringLiteral("video"), QStringLiteral("voice"),
                                   QStringLiteral("document")};

} // namespace

// Texts come first, then attachments, so a single lookup covers both: two texts and one attachment
// give three ids.
QStringList MessageService::LeftSending::ids() const
{
    QStringList out;
    for (const QList<Message>* rows : {&texts, &attachments})
        for (const Message& row : *rows)
            out.append(row.id);
    return out;
}

// Collects the user's own messages that are still "sending" with nobody working on them. Texts are
// told apart by the set of running sends alone; attachments also have to pass the process start
// time, the set of running media sends and the upload manager.
QCoro::Task<MessageService::LeftSending> MessageService::ownMessagesLeftSending(QString userId)
{
    LeftSending left;
    left.texts = co_await m_databaseService->getOwnMessagesLeftSending(userId, kTextKind);
    // An attachment sent by this process, or one whose upload a queued task
    // or an insert on its way still carries, is not left: it is on its way.
    left.attachments = co_await m_databaseService->getOwnMessagesLeftSending(userId, kAttachmentKinds,
                                                                            media_transfer::processStartedAt());
    // The sets are consulted after both database reads, and there is no co_await from here on. A
    // send that started while the reads were waiting is therefore filtered out as well.
    const std::shared_ptr<QSet<QString>> texts = m_textSends;
    const std::shared_ptr<QSet<QString>> media = m_mediaSends;
    left.texts.removeIf([&texts](const Message& row) { return texts->contains(row.id); });
    try {
        left.uploads = BackgroundUploadManager::instance();
    } catch (...) {
        left.uploads.reset();
    }
    if (!left.uploads) {
        // Without an upload manager nobody can tell whether an upload is
        // still carried: the attachments stay as they are.
        left.attachments.clear();
        co_return left;
    }
    const std::shared_ptr<BackgroundUploadManager> uploads = left.uploads;
    left.attachments.removeIf(
        [&media, &uploads](const Message& row) { return media->contains(row.id) || uploads->carries(row); });
    co_return left;
}

// Maps each id the backend knows to its row; an id it does not know is simply absent. The caller
// re-sends a text on the strength of that absence, so the map has to be complete or not be
// returned at all.
QCoro::Task<QHash<QString, QJsonObject>> MessageService::publishedRows(QStringList ids)
{
    yorv::backend::SupabaseClient* backend = client();
    if (!backend)
        throw std::runtime_error("no backend client");
    QHash<QString, QJsonObject> found;
    // The ids are asked for in slices: with a limit of 100, 250 ids would go out as 100, 100 and
    // 50.
    for (qsizetype i = 0; i < ids.size(); i += kMaxIdsPerRequest) {
        const QStringList chunk = ids.mid(i, kMaxIdsPerRequest);
        yorv::backend::QueryBuilder query =
            backend->from(QStringLiteral("messages"))
                .select(QStringLiteral("id,sender_id,conversation_id,media_url,status,created_at,delivered_at,read_at"))
                .in(QStringLiteral("id"), chunk);
        const yorv::backend::Result<QJsonArray> answer =
            co_await guardedReadAll(QStringLiteral("recover_sending_messages"), std::move(query), QStringLiteral("id"),
                                    3, std::chrono::seconds(10), chunk.size());
        // One failed slice fails the whole lookup. Skipping it would make its messages look as if
        // they had never arrived.
        if (!answer.ok())
            throw yorv::backend::BackendException(answer.error());
        for (const QJsonValue& value : answer.value())
            found.insert(value.toObject().value(QStringLiteral("id")).toString(), value.toObject());
    }
    co_return found;
}

QCoro::Task<void> MessageService::recoverOwnMessagesLeftSending(QString userId)
{
    QPointer<MessageService> self(this);
    const quint64 lifetime = m_lifetime;
    // A second recovery beside a running one would act on what the backend
    // answered before the first one's sends landed, and send them again.
    if (*m_recovering) {
        Logger::info(QStringLiteral("⏭️ SEND RECOVERY: A recovery runs already - this one is skipped"));
        co_return;
    }
    // There is no co_await between the test above and this line, so no other recovery on the same
    // thread can get in between. The flag is cleared on each return below.
    const RunningRecovery running(m_recovering);
    LeftSending left;
    // Unset means that the backend gave no answer, which differs from a map without a certain id:
    // that one says the row is not there.
    std::optional<QHash<QString, QJsonObject>> found;
    QString failure;
    try {
        left = co_await ownMessagesLeftSending(userId);
        if (outlived(self, lifetime, userId))
            co_return;
        if (left.texts.isEmpty() && left.attachments.isEmpty())
            co_return;
        Logger::info(QStringLiteral("🔁 SEND RECOVERY: %1 own message(s) left \"sending\" by an earlier run - asking the backend")
                         .arg(left.texts.size() + left.attachments.size()));
        found = co_await publishedRows(left.ids());
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    // Reached after success and after failure. If the local read failed, both lists are still
    // empty and the loops do nothing; if only the backend lookup failed, the lists are filled and
    // their messages are settled without an answer.
    if (outlived(self, lifetime, userId))
        co_return;
    if (!found)
        Logger::warning(QStringLiteral("⚠️ SEND RECOVERY: Could not ask the backend (%1) - messages left \"sending\" are "
                                       "shown failed, to be sent again")
                            .arg(failure));
    for (const Message& text : std::as_const(left.texts)) {
        // Tested again because time has passed since the list was made: the user may have sent
        // this text again while the backend was asked or earlier texts were recovered.
        if (m_textSends->contains(text.id))
            continue;
        // Three states go to recoverText: unset when the backend gave no answer, an empty object
        // when it does not have the id (QHash::value gives a default object for a missing key),
        // and a filled one when the row is there.
        std::optional<QJsonObject> remote;
        if (found)
            remote = found->value(text.id);
        co_await recoverText(text, remote);
        if (outlived(self, lifetime, userId))
            co_return;
    }
    const std::shared_ptr<BackgroundUploadManager> uploads = left.uploads;
    for (const Message& attachment : std::as_const(left.attachments)) {
        if (m_mediaSends->contains(attachment.id))
            continue;
        // Unlike for texts, an unknown id and an unanswered lookup both stay unset here, so
        // settleLeftSending cannot tell them apart from this argument.
        std::optional<QJsonObject> published;
        if (found && found->contains(attachment.id))
            published = found->value(attachment.id);
        co_await uploads->settleLeftSending(attachment.id, published);
        if (outlived(self, lifetime, userId))
            co_return;
    }
}

// Chooses by what the backend said: no answer marks the text "failed", a filled row is adopted as
// sent, and an empty one is sent again.
QCoro::Task<void> MessageService::recoverText(Message text, std::optional<QJsonObject> remote)
{
    if (!remote) {
        // The backend could not be asked.
        co_await updateMessageStatusForSend(text.id, QStringLiteral("failed"));
    } else if (!remote->isEmpty()) {
        co_await adoptSentText(text, *remote);
    } else {
        // The insert never reached the backend: the user pressed send, so it
        // goes now, under its own id (a second insert of it could never make
        // a second row).
        Logger::info(QStringLiteral("🔁 SEND RECOVERY: %1 never reached the backend - sending it again").arg(text.id));
        // Goes through the normal send with the stored id, so storeOutgoingText finds the row and
        // takes its retry branch. The whole send is awaited, which makes recovery handle the left
        // texts one after another.
        co_await sendMessage(text.content.value_or(QString()), text.conversationId, text.id);
    }
}

// Brings the local row in line with a backend row that already exists, without encrypting or
// inserting again. An unreadable created_at only skips the timestamp.
QCoro::Task<void> MessageService::adoptSentText(Message text, QJsonObject remote)
{
    QPointer<MessageService> self(this);
    // The insert went through and only its answer was lost.
    const std::optional<QDateTime> serverTime = IsoTime::parse(remote.value(QStringLiteral("created_at")).toString());
    if (serverTime)
        co_await m_databaseService->updateMessageServerTimestamp(text.id, *serverTime);
    if (!self)
        co_return;
    co_await updateMessageStatusForSend(text.id, QStringLiteral("sent"));
    if (!self)
        co_return;
    m_processedMessageIds.insert(text.id);
    // The status was moved to "sent" first and is taken further only if the backend is ahead. A
    // remote "read" asks for "sent" and then "read", while a remote "sent" needs no second step.
    const QString status = remote.value(QStringLiteral("status")).toString();
    if (status == QLatin1String("delivered") || status == QLatin1String("read"))
        co_await m_statusManager->updateMessageStatus(text.id, status, StatusUpdateSource::sync);
    Logger::info(QStringLiteral("✅ SEND RECOVERY: %1 was on the backend already (%2)").arg(text.id, status));
}
