/*
 * Turns message rows from the backend into stored, acknowledged and notified messages, and applies
 * the status changes the backend echoes. A real-time row is claimed in m_processedMessageIds by
 * admitIncoming and waits in m_incomingTurns; receiveAdmitted then prepares the rows of a turn,
 * stores them together, and only afterwards downloads, acknowledges and notifies. Rows that did
 * not reach the store give their id back and hold their conversation's start for a later
 * synchronisation. Status echoes go through a queue of their own, m_statusTurns. The service or
 * the account can end during a co_await, which is why the steps carry an AccountRun and test it
 * again after waiting.
 */
#include "services/messaging/message_service.h"
#include "utils/failure_text.h"

#include "backend/core/json_number.h"
#include "backend/rest/keyed_pages.h"
#include "backend/supabase_client.h"
#include "models/message_model.h"
#include "models/message_status.h"
#include "models/message_type.h"
#include "services/avatars/avatar_sync_service.h"
#include "services/identity/encryption_service.h"
#include "services/media/attachment_file.h"
#include "services/media/background_download_manager.h"
#include "services/messaging/delivery_acknowledgment_service.h"
#include "services/messaging/receive_steps.h"
#include "services/store/deleted_messages.h"
#include "services/messaging/status_retry_queue_service.h"
#include "services/messaging/sync_marks.h"
#include "services/notifications/notification_service.h"
#include "services/store/active_chat_manager.h"
#include "services/store/database_service.h"
#include "utils/completion_signal.h"
#include "utils/iso_time.h"
#include "utils/logger.h"

#include <QCoroTimer>
#include <QFileInfo>
#include <QJsonDocument>

#include <algorithm>
#include <exception>

namespace {

// A JSON null counts as absent.
std::optional<QString> textOf(const QJsonObject& row, const QString& key)
{
    // An empty string is a value, not an absence, so it keeps a value_or or a second column from
    // being used. Numbers are written with 17 significant digits, enough to read the same double
    // back: 12 gives "12", 0.1 gives "0.10000000000000001". Booleans, arrays and objects count as
    // absent.
    const QJsonValue value = row.value(key);
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 17);
    return std::nullopt;
}

std::optional<QJsonObject> objectOf(const QJsonObject& row, const QString& key)
{
    // Takes the object itself or a string holding its JSON text. A string that does not parse, or
    // parses to an array, counts as absent.
    const QJsonValue value = row.value(key);
    if (value.isObject())
        return value.toObject();
    if (value.isString()) {
        const QJsonDocument parsed = QJsonDocument::fromJson(value.toString().toUtf8());
        if (parsed.isObject())
            return parsed.object();
    }
    return std::nullopt;
}

bool isTrue(const QJsonObject& row, const QString& key)
{
    // Only the boolean true and the exact string "true" count: the number 1 or "TRUE" is false.
    const QJsonValue value = row.value(key);
    return (value.isBool() && value.toBool()) || (value.isString() && value.toString() == QLatin1String("true"));
}

// The kinds treated as attachments. Keep it in step with storedType: a kind listed here but
// unknown there would be stored as a text and still be downloaded.
const QStringList& mediaKinds()
{
    static const QStringList kinds{QStringLiteral("image"), QStringLiteral("video"), QStringLiteral("voice"),
                                   QStringLiteral("audio"), QStringLiteral("document")};
    return kinds;
}

bool isVoiceKind(const QString& kind)
{
    return kind == QLatin1String("voice") || kind == QLatin1String("audio");
}

MessageType storedType(const QString& kind)
{
    if (isVoiceKind(kind))
        return MessageType::voice;
    if (kind == QLatin1String("image"))
        return MessageType::image;
    if (kind == QLatin1String("video"))
        return MessageType::video;
    if (kind == QLatin1String("document"))
        return MessageType::document;
    return MessageType::text;
}

} // namespace

namespace {

// The parameters are taken by value because this coroutine can outlive its caller; the shared
// context keeps the decrypting function alive even when the service is gone.
QCoro::Task<QString> decryptWith(std::shared_ptr<MessagingContext> context, QString encrypted, QJsonObject metadata,
                                 QString userId, QString senderId, QString conversationId)
{
    // Thrown rather than answered with an empty text, which could not be told from a message that
    // really is empty.
    if (!context->decryptMessage)
        throw std::runtime_error("no encryption service");
    MessagingCipherText data;
    data.encrypted = encrypted;
    data.iv = metadata.value(QStringLiteral("iv")).toString();
    // Set only when the metadata has it, so that a missing tag stays distinct from an empty one.
    if (metadata.value(QStringLiteral("authTag")).isString())
        data.authTag = metadata.value(QStringLiteral("authTag")).toString();
    data.json = metadata;
    QString plain = co_await context->decryptMessage(data, userId, senderId, conversationId);
    co_return plain;
}

} // namespace

ReceiveSteps::Decrypt MessageService::decryptorFor(QString userId, QString senderId, QString conversationId) const
{
    // The context is captured, not the service, so the function returned may still be called after
    // the service has gone. It hands its captures on as arguments: the coroutine then owns copies
    // and does not depend on the lambda object living as long as it does.
    std::shared_ptr<MessagingContext> context = m_context;
    return [context, userId, senderId, conversationId](QString encrypted, QJsonObject metadata) {
        return decryptWith(context, encrypted, metadata, userId, senderId, conversationId);
    };
}

// One incoming row as the stages read and complete it.
struct MessageService::IncomingRow {
    QString id;
    QString senderId;
    QString conversationId; // the backend's, and the id of the local chat it is stored in
    QString content;
    bool encrypted = false;
    // Absent when the backend sent none. Without it or the metadata, decryptIncomingText leaves
    // the content as received.
    std::optional<QString> encryptedContent;
    std::optional<QJsonObject> metadata;
    QString createdAtText;
    // The backend's word, kept as it came: it may be one that mediaKinds does not list.
    QString kind;
    std::optional<QString> mediaAddress;
    std::optional<qint64> mediaDuration;
    std::optional<QString> waveform;
    std::optional<QString> fileName;
    std::optional<qint64> mediaSize;
    std::optional<QString> thumbnail;
    std::optional<QString> dimensions;

    bool isMedia() const { return mediaKinds().contains(kind); }
    bool needsCompletion() const
    {
        // A document also needs its file name: one with an address but no name is read again,
        // while a photo without a name is not.
        return isMedia() && (!mediaAddress || (kind == QLatin1String("document") && !fileName));
    }
    // True only for an attachment that can be fetched and read. startIncomingDownload dereferences
    // the address and the metadata on the strength of it, so an empty reason has to mean that both
    // are set.
    bool backgroundDownload() const { return isMedia() && unavailableReason().isEmpty(); }
    // Why an attachment of this row can never be fetched and read; empty when
    // it can, and for a row that has none.
    QString unavailableAttachment() const { return isMedia() ? unavailableReason() : QString(); }
    QString unavailableReason() const
    {
        return AttachmentFile::unavailableReason(mediaAddress, encrypted, metadata.has_value());
    }
};

// Reads the columns without judging them: ids that are not strings come out empty, which is why
// the ids are proven on the raw row beforehand.
MessageService::IncomingRow MessageService::parseIncomingRow(const QJsonObject& row)
{
    IncomingRow in;
    in.id = row.value(QStringLiteral("id")).toString();
    in.senderId = row.value(QStringLiteral("sender_id")).toString();
    in.conversationId = row.value(QStringLiteral("conversation_id")).toString();
    in.content = textOf(row, QStringLiteral("content")).value_or(QString());
    in.encrypted = isTrue(row, QStringLiteral("is_encrypted"));
    in.encryptedContent = textOf(row, QStringLiteral("encrypted_content"));
    in.metadata = objectOf(row, QStringLiteral("encryption_metadata"));
    in.createdAtText = textOf(row, QStringLiteral("created_at")).value_or(QString());
    // "type" goes first, then "message_type", then "text": a row with neither column is a text
    // message.
    in.kind = textOf(row, QStringLiteral("type"))
                  .value_or(textOf(row, QStringLiteral("message_type")).value_or(QStringLiteral("text")));
    in.mediaAddress = textOf(row, QStringLiteral("media_url"));
    if (!in.mediaAddress)
        in.mediaAddress = textOf(row, QStringLiteral("media_path"));
    in.mediaDuration = yorv::backend::nonNegativeWholeNumber(row.value(QStringLiteral("media_duration")));
    in.waveform = textOf(row, QStringLiteral("waveform_data"));
    in.fileName = textOf(row, QStringLiteral("original_filename"));
    in.mediaSize = yorv::backend::nonNegativeWholeNumber(row.value(QStringLiteral("media_size")));
    in.thumbnail = textOf(row, QStringLiteral("thumbnail_path"));
    in.dimensions = textOf(row, QStringLiteral("video_dimensions"));
    return in;
}

// Claims the row's id, or tells why not. Nothing is claimed on a refusal, so a row refused in the
// background can still be taken by a later synchronisation. There is no co_await between the
// lookup and the insert, so two deliveries of one row cannot both be admitted.
MessageService::Admission MessageService::admitIncoming(const QJsonObject& row)
{
    const QString id = row.value(QStringLiteral("id")).toString();
    if (!m_context->isResumed()) {
        const QString state = m_context->lifecycleState ? m_context->lifecycleState() : QString();
        Logger::info(QStringLiteral("⏭️ REAL-TIME HANDLER EXITING: App not in foreground (state: %1)")
                         .arg(state.isEmpty() ? QStringLiteral("null") : state));
        Logger::info(QStringLiteral("⏭️ Message %1 will be processed by the next sync while the app is in the foreground").arg(id));
        return Admission::notResumed;
    }
    if (m_processedMessageIds.contains(id)) {
        Logger::info(QStringLiteral("🔄 RACE PREVENTION: Message %1 already being processed, skipping duplicate").arg(id));
        return Admission::taken;
    }
    // A peer's row names files and folders only once its ids are proven.
    if (!ReceiveSteps::idsAreIds(id, row.value(QStringLiteral("sender_id")).toString(),
                                 row.value(QStringLiteral("conversation_id")).toString())) {
        Logger::warning(QStringLiteral("⚠️ Refusing incoming row with malformed ids"));
        return Admission::malformed;
    }
    // From here on the id has to be released again if the row does not reach the store; until then
    // a second copy is turned away as taken.
    m_processedMessageIds.insert(id);
    return Admission::admitted;
}

// The way in for a real-time row. valuesLeftOut marks a row that came without its longer values;
// it is replaced by the table's whole row before it joins the queue. The call returns once the
// turn holding the row has been handled.
QCoro::Task<void> MessageService::handleIncomingMessage(QJsonObject row, bool valuesLeftOut)
{
    if (admitIncoming(row) != Admission::admitted)
        co_return;
    if (valuesLeftOut) {
        QPointer<MessageService> self(this);
        const std::optional<QJsonObject> whole = co_await wholeRealtimeRow(row);
        if (!self || !whole)
            co_return;
        row = *whole;
    }
    co_await receiveInTurn(row);
}

// Reads the full row for one that was cut, or answers nothing. In that case the claim on the id
// has already been given back and the row held, so the caller just stops.
QCoro::Task<std::optional<QJsonObject>> MessageService::wholeRealtimeRow(QJsonObject cut)
{
    QPointer<MessageService> self(this);
    const QString id = cut.value(QStringLiteral("id")).toString();
    Logger::info(QStringLiteral("🔧 REAL-TIME: Message %1 arrived without its longer values - reading the whole row").arg(id));
    std::optional<QJsonObject> whole = co_await fetchMessageRow(id, QStringLiteral("fetch_complete_realtime_message"));
    if (!self)
        co_return std::nullopt;
    // The table's row of that id, its ids proven as the cut one's were.
    if (whole
        && (whole->value(QStringLiteral("id")).toString() != id
            || !ReceiveSteps::idsAreIds(id, whole->value(QStringLiteral("sender_id")).toString(),
                                        whole->value(QStringLiteral("conversation_id")).toString())))
        whole.reset();
    if (!whole) {
        // Never the placeholder for a row that is fine on the backend: the
        // next synchronisation reads it whole.
        Logger::warning(QStringLiteral("⏳ REAL-TIME: Message %1 left for the next sync").arg(id));
        // Undoes the claim of admitIncoming, which would otherwise turn the row away as a
        // duplicate when the next synchronisation brings it.
        m_processedMessageIds.remove(id);
        holdUnstored({cut}, {id});
    }
    co_return whole;
}

// Puts the row in the queue and waits for its turn. The first arrival starts the loop; those that
// come while it runs only join. After the wait nothing of the service is touched, and the signal
// is held here, so the service may go away meanwhile.
QCoro::Task<void> MessageService::receiveInTurn(QJsonObject row)
{
    const std::shared_ptr<CompletionSignal> done = m_incomingTurns.add(row);
    m_idleRelease->busy();
    // Not awaited: a QCoro task starts at once and runs on by itself. It reaches takeTurns, which
    // sets the running flag, before its first wait, so a second arrival finds the flag set and
    // starts no second loop.
    if (!m_incomingTurns.running)
        receiveTurns();
    co_await *done;
}

QCoro::Task<void> MessageService::receiveTurns()
{
    QCoro::Task<void> turns = takeTurns<QJsonObject>(
        m_incomingTurns,
        [this](QList<QJsonObject> rows) { return receiveArrivedRows(std::move(rows)); },
        [](const QString& failure) { Logger::info(QStringLiteral("❌ Error processing incoming message: %1").arg(failure)); });
    co_await std::move(turns);
}

// Handles a queue's turns one after another until it is empty. At most one loop may run per queue,
// which the running flag guards. A handler that throws costs its own turn only: the failure is
// logged, the turn's waiters are released and the loop goes on. The queue is a member of the
// service, so it must not be touched once self is null.
template <class Item>
QCoro::Task<void> MessageService::takeTurns(TurnQueue<Item>& queue,
                                            std::function<QCoro::Task<void>(QList<Item>)> handle,
                                            std::function<void(const QString&)> logFailure)
{
    QPointer<MessageService> self(this);
    queue.running = true;
    while (!queue.empty()) {
        typename TurnQueue<Item>::Turn turn = queue.takeNext();
        try {
            QCoro::Task<void> handling = handle(turn.items);
            co_await std::move(handling);
        } catch (...) {
            logFailure(failureText(std::current_exception()));
        }
        // Completed before the check of self and after a failure too: the callers waiting for this
        // turn must be let go even when the service was destroyed during the handling.
        turn.done->complete();
        if (!self)
            co_return;
        // Updated before handled() is told, because receivingIdle reads this flag: left at true,
        // the last turn of a burst would still look busy. Nothing is awaited between here and the
        // loop's test, so the flag and the queue agree.
        queue.running = !queue.empty();
        m_idleRelease->handled(static_cast<int>(turn.items.size()), receivingIdle());
    }
    queue.running = false;
}

bool MessageService::receivingIdle() const
{
    // Idle means that no catch-up runs and that neither queue has a turn running or an item
    // waiting. A queue with items but no loop yet is not idle, hence both tests.
    return m_catchUpsRunning == 0 && !m_incomingTurns.running && m_incomingTurns.empty() && !m_statusTurns.running
           && m_statusTurns.empty();
}

// Run after a burst to shrink the database's cache and the heap. A failure is only logged, as the
// messages themselves do not depend on it.
QCoro::Task<void> MessageService::releaseMemoryAfterBurst()
{
    try {
        QCoro::Task<AppDatabase::MemoryReleased> releasing = m_databaseService->database().releaseMemory();
        const AppDatabase::MemoryReleased released = co_await std::move(releasing);
        // A negative page count means that the log could not be copied into the file, as opposed
        // to zero, where no pages were.
        const QString log = released.logPages < 0 ? QStringLiteral("log kept (it could not be copied)")
                                                  : QStringLiteral("%1 log pages into the file").arg(released.logPages);
        // The times come in microseconds and are shown in milliseconds with one decimal, so 1536
        // becomes "1.5". The markers are filled by number, not by place: %5, shown first, takes
        // the last argument.
        Logger::info(QStringLiteral("🧹 Memory given back after receiving: %5, page cache %1 KiB in %2 ms, heap %3 in %4 ms")
                         .arg(released.cacheBytes / 1024)
                         .arg(static_cast<double>(released.cacheMicros) / 1000.0, 0, 'f', 1)
                         .arg(released.heapTrimmed ? QStringLiteral("trimmed") : QStringLiteral("unchanged"))
                         .arg(static_cast<double>(released.heapMicros) / 1000.0, 0, 'f', 1)
                         .arg(log));
    } catch (...) {
        Logger::warning(QStringLiteral("⚠️ Could not give memory back: %1").arg(failureText(std::current_exception())));
    }
}

// The real-time batch. Its result is dropped because receiveAdmitted has by then released the ids
// and held the rows itself.
QCoro::Task<void> MessageService::receiveArrivedRows(QList<QJsonObject> rows)
{
    (void)co_await receiveAdmitted(std::move(rows), ReceivedOnDisk::beforeAcknowledgement);
}

// Holds the rows whose ids are in released, so that their conversations' marks do not pass them.
// True means that nothing is left unguarded: nothing was released, only our own echoes were, or
// the hold succeeded. False means that a row could be lost if a mark moved on, as when ids were
// released but nobody is signed in.
bool MessageService::holdUnstored(const QList<QJsonObject>& rows, const QStringList& released)
{
    const std::optional<QString> userId = currentUserId();
    if (!userId || released.isEmpty())
        return released.isEmpty();
    // Our own echoes are never stored; every other row waits for a
    // synchronisation that starts no later than it.
    QList<QJsonObject> unstored;
    for (const QJsonObject& row : rows)
        if (released.contains(row.value(QStringLiteral("id")).toString())
            && row.value(QStringLiteral("sender_id")).toString() != *userId)
            unstored.append(row);
    if (unstored.isEmpty())
        return true;
    if (!syncMarks(*userId).hold(unstored)) {
        Logger::error(QStringLiteral("❌ SYNC: %1 message(s) not stored could not be held: their conversations' marks stay")
                          .arg(unstored.size()));
        return false;
    }
    Logger::info(QStringLiteral("⏳ SYNC: %1 message(s) not stored hold their conversations' start").arg(unstored.size()));
    return true;
}

// The whole way of a batch whose ids are already claimed: keys, preparation, store, follow-up,
// acknowledgement, avatars, notifications, release. The order matters: nothing is acknowledged or
// shown before it is stored. A failing row is set aside while the others go on. The ids returned
// are those of rows that did not reach the store; a row found there already is not among them.
QCoro::Task<MessageService::Released> MessageService::receiveAdmitted(QList<QJsonObject> rows, ReceivedOnDisk onDisk,
                                                                     PreparingTurn turn)
{
    QPointer<MessageService> self(this);
    QList<std::shared_ptr<IncomingRow>> prepared;
    Released released;
    // Taken once for the whole batch and compared after the waits, so that rows fetched for one
    // account are not written under another that signed in meanwhile.
    const std::optional<AccountRun> run = accountRun();
    if (!run) {
        // Nobody to receive for: each row is taken up again by a later
        // synchronisation.
        for (const QJsonObject& row : std::as_const(rows)) {
            released.ids.append(row.value(QStringLiteral("id")).toString());
            m_processedMessageIds.remove(released.ids.last());
        }
        co_return released;
    }
    // Once the account has ended, nothing more of its rows is decrypted,
    // stored, acknowledged, shown or held: the next account's store and
    // marks are not its own, and the ended run keeps its marks where they
    // were (nothing it returns counts as settled).
    const auto ended = [&released]() {
        released.held = false;
        return released;
    };
    // Before the first decryption, so that the senders' keys are read in one go instead of one by
    // one.
    co_await prepareSenderKeys(rows, *run);
    if (outlived(self, *run))
        co_return ended();
    // One row at a time, in the order received. A null result is no error: it stands for our own
    // echo or a row left for later. It is released like a failed one, and holdUnstored later
    // leaves our own echoes out.
    for (const QJsonObject& row : std::as_const(rows)) {
        std::shared_ptr<IncomingRow> ready;
        try {
            QCoro::Task<std::shared_ptr<IncomingRow>> preparing = prepareIncomingRow(parseIncomingRow(row), *run);
            ready = co_await std::move(preparing);
        } catch (...) {
            Logger::info(QStringLiteral("❌ Error processing incoming message: %1").arg(failureText(std::current_exception())));
        }
        if (outlived(self, *run))
            co_return ended();
        if (ready)
            prepared.append(ready);
        else
            released.ids.append(row.value(QStringLiteral("id")).toString());
    }
    QList<StoredIncoming> stored;
    if (!prepared.isEmpty()) {
        try {
            // The rows are ready: the next catch-up group fetches and
            // prepares its own while these are stored.
            if (turn)
                turn->giveBack();
            QCoro::Task<QList<StoredIncoming>> storing = storeIncomingRows(prepared, *run, onDisk);
            // If this throws, stored stays empty and the loop below counts each prepared row as
            // failed: with three prepared and none stored, three ids are released.
            stored = co_await std::move(storing);
        } catch (...) {
            Logger::info(QStringLiteral("❌ Error processing incoming message: %1").arg(failureText(std::current_exception())));
        }
        // The store may find that the account has ended while the run still looks current here, so
        // its answer ends the batch as well.
        const bool storeTaken = std::any_of(stored.cbegin(), stored.cend(), [](const StoredIncoming& one) {
            return one.outcome == IncomingStoreOutcome::accountEnded;
        });
        if (outlived(self, *run) || storeTaken)
            co_return ended();
    }
    QList<std::shared_ptr<IncomingRow>> toNotify;
    QStringList delivered;
    QStringList read;
    for (qsizetype i = 0; i < prepared.size(); ++i) {
        // prepared and stored run in parallel: the outcome at an index belongs to the prepared row
        // at that index.
        const std::shared_ptr<IncomingRow>& row = prepared.at(i);
        const IncomingStoreOutcome outcome = i < stored.size() ? stored.at(i).outcome : IncomingStoreOutcome::failed;
        if (outcome == IncomingStoreOutcome::failed) {
            released.ids.append(row->id);
            continue;
        }
        // Neither released nor followed up: the copy in the store had its follow-up when it was
        // stored, and going on would notify a second time.
        if (outcome == IncomingStoreOutcome::alreadyStored) {
            Logger::info(QStringLiteral("💾 Message already in local DB, skipping: %1").arg(row->id));
            continue;
        }
        // The row is in the store by now, so a failure here does not release its id; the row only
        // misses the follow-ups that were not yet noted.
        try {
            const StoredFollowUp followUp = co_await afterIncomingStored(row, stored.at(i).model);
            if (followUp.notify)
                toNotify.append(row);
            if (followUp.deliver)
                delivered.append(row->id);
            if (followUp.read)
                read.append(row->id);
        } catch (...) {
            Logger::info(QStringLiteral("❌ Error processing incoming message: %1").arg(failureText(std::current_exception())));
        }
        if (outlived(self, *run))
            co_return ended();
    }
    co_await acknowledgeStored(delivered, read, *run);
    if (outlived(self, *run))
        co_return ended();
    // Their acknowledgements leave after their wait, once the rows are on
    // the disk: the sync runs meanwhile.
    if (onDisk == ReceivedOnDisk::beforeAcknowledgement)
        m_databaseService->database().syncToDisk();
    // Each sender's avatar once for the rows stored together.
    QStringList senders;
    // Both sizes bound the loop because stored is empty after a failed write. Rows that were
    // stored earlier ask for no avatar.
    for (qsizetype i = 0; i < prepared.size() && i < stored.size(); ++i) {
        if (stored.at(i).outcome == IncomingStoreOutcome::stored)
            senders.append(prepared.at(i)->senderId);
    }
    senders.removeDuplicates();
    syncSenderAvatars(senders);
    // One notification group per conversation and sender, oldest line
    // first: every row shown, the bookkeeping of all of them written once.
    if (!toNotify.isEmpty()) {
        co_await notifyIncoming(toNotify);
        if (outlived(self, *run))
            co_return ended();
    }
    // A row that never reached the store may be taken up again by the next
    // synchronisation, which starts no later than it.
    for (const QString& id : std::as_const(released.ids))
        m_processedMessageIds.remove(id);
    // Releasing the ids and holding the rows happen without a wait between them, so no
    // synchronisation can run in the middle and find an id free whose row is not yet held.
    released.held = holdUnstored(rows, released.ids);
    co_return released;
}

// Reads the keys of a batch's senders together, to spare a lookup per row. It is a saving, not a
// precondition: without the hook in the context, or after a failure, decryption still goes ahead.
QCoro::Task<void> MessageService::prepareSenderKeys(QList<QJsonObject> rows, AccountRun run)
{
    if (!m_context->prepareSenderKeys)
        co_return;
    QStringList senders;
    for (const QJsonObject& row : std::as_const(rows)) {
        // Only the senders of sealed rows: a plain row needs no key.
        if (!isTrue(row, QStringLiteral("is_encrypted")))
            continue;
        // Our own rows need no key here: prepareIncomingRow drops them before decrypting.
        const QString sender = row.value(QStringLiteral("sender_id")).toString();
        if (sender != run.userId)
            senders.append(sender);
    }
    senders.removeDuplicates();
    if (senders.isEmpty())
        co_return;
    try {
        co_await m_context->prepareSenderKeys(run.userId, senders);
    } catch (...) {
        // Each decryption asks for its sender's key on its own.
        Logger::warning(QStringLiteral("⚠️ DECRYPTION: The keys of %1 sender(s) were not read at once: %2")
                            .arg(senders.size())
                            .arg(failureText(std::current_exception())));
    }
}

// Fills in one row, or answers null when it is not to be stored now: it is our own, it waits for a
// key, or the account ended. The file name comes last because completing the row may first bring
// the name, and the flag that says whether it is encrypted.
QCoro::Task<std::shared_ptr<MessageService::IncomingRow>> MessageService::prepareIncomingRow(IncomingRow in,
                                                                                         AccountRun run)
{
    QPointer<MessageService> self(this);
    // Our own row echoed back: it is never stored, so it is dropped before
    // any decryption, which would fail (and refresh keys) for every send.
    if (outlived(self, run) || in.senderId == run.userId)
        co_return std::shared_ptr<IncomingRow>();
    // Shared, because the coroutines that follow each fill in this same row in place and keep it
    // alive over their waits.
    auto row = std::make_shared<IncomingRow>(std::move(in));

    if (!co_await decryptIncomingText(row, run.userId) || outlived(self, run))
        co_return std::shared_ptr<IncomingRow>();
    if (row->needsCompletion()) {
        co_await completeMediaRow(row);
        if (outlived(self, run))
            co_return std::shared_ptr<IncomingRow>();
    }
    const bool named = co_await decryptIncomingFileName(row, run.userId);
    if (!named || outlived(self, run))
        co_return std::shared_ptr<IncomingRow>();
    co_return row;
}

// True means that the row may be stored, not that decryption succeeded; false means that it has to
// wait for a later synchronisation and must not be stored.
QCoro::Task<bool> MessageService::decryptIncomingText(std::shared_ptr<IncomingRow> row, QString userId)
{
    // Without its ciphertext or its metadata a row is not read: its content
    // stays as received.
    if (!row->encrypted || !row->encryptedContent || !row->metadata)
        co_return true;
    const ReceiveSteps::Decryption decrypted = co_await ReceiveSteps::decryptOrHold(
        decryptorFor(userId, row->senderId, row->conversationId), *row->encryptedContent, *row->metadata);
    if (!decrypted.failure) {
        row->content = decrypted.text;
        co_return true;
    }
    Logger::info(QStringLiteral("❌ DECRYPTION: Failed to decrypt message %1: %2").arg(row->id, decrypted.failureText));
    if (decrypted.leftForLater()) {
        // Nothing is lost: the row stays on the backend as "sent" and the
        // next synchronisation decrypts it once the key can be used.
        Logger::warning(QStringLiteral("⏳ DECRYPTION: %1 - message %2 left for the next sync")
                            .arg(ReceiveSteps::heldBecause(*decrypted.failure), row->id));
        co_return false;
    }
    // A failure that is not left for later: the row is stored with the text that ReceiveSteps gave
    // in place of the message, since holding it would keep its conversation's start back.
    row->content = decrypted.text;
    co_return true;
}

// Reads one row of the messages table by id. No client, a failed request and an answer that is not
// an object all come back as nothing, with the label naming the request for guarded.
QCoro::Task<std::optional<QJsonObject>> MessageService::fetchMessageRow(QString messageId, QString label)
{
    yorv::backend::SupabaseClient* backend = client();
    if (!backend) {
        Logger::error(QStringLiteral("❌ Failed to fetch complete message data: no backend client"));
        co_return std::nullopt;
    }
    // A function rather than a finished query, so that each run of it builds and sends a new one;
    // the id is captured by value to last as long as it does.
    const MessagingContext::RestCall call = [backend, messageId]() {
        return backend->from(QStringLiteral("messages")).select(QStringLiteral("*")).eq(QStringLiteral("id"), messageId).single().execute();
    };
    const MessagingQueryResult full = co_await guarded(label, call, 3, std::chrono::seconds(10));
    if (!full.ok()) {
        Logger::error(QStringLiteral("❌ Failed to fetch complete message data: %1").arg(full.error().message));
        co_return std::nullopt;
    }
    if (!full.value().isObject())
        co_return std::nullopt;
    co_return full.value().toObject();
}

// Fills the gaps of a media row from the table. A value missing in the answer never erases one
// that already arrived, and a failed fetch leaves the row as it was. The sender, conversation,
// kind and content are not taken over, so the ids proven on admission still hold.
QCoro::Task<void> MessageService::completeMediaRow(std::shared_ptr<IncomingRow> row)
{
    Logger::info(QStringLiteral("🔧 UNIVERSAL FIX: Incomplete media row %1 - fetching complete message").arg(row->id));
    const std::optional<QJsonObject> found = co_await fetchMessageRow(row->id, QStringLiteral("fetch_complete_media_message"));
    if (!found) {
        Logger::info(QStringLiteral("❌ UNIVERSAL FIX: Failed to fetch complete message: Failed to fetch complete message"));
        co_return;
    }
    const QJsonObject& fetched = *found;
    if (auto v = textOf(fetched, QStringLiteral("media_url")))
        row->mediaAddress = v;
    if (auto v = textOf(fetched, QStringLiteral("original_filename")))
        row->fileName = v;
    if (auto v = yorv::backend::nonNegativeWholeNumber(fetched.value(QStringLiteral("media_size"))))
        row->mediaSize = v;
    if (auto v = yorv::backend::nonNegativeWholeNumber(fetched.value(QStringLiteral("media_duration"))))
        row->mediaDuration = v;
    if (auto v = textOf(fetched, QStringLiteral("waveform_data")))
        row->waveform = v;
    // Only a real boolean is taken: an absent or null column must not turn an encrypted row into a
    // plain one.
    if (fetched.value(QStringLiteral("is_encrypted")).isBool())
        row->encrypted = fetched.value(QStringLiteral("is_encrypted")).toBool();
    if (auto v = textOf(fetched, QStringLiteral("encrypted_content")))
        row->encryptedContent = v;
    if (auto v = objectOf(fetched, QStringLiteral("encryption_metadata")))
        row->metadata = v;
}

// Replaces the row's file name with the readable one. False means that the name has to wait for
// its key, and then the whole row waits with it, as for a held text.
QCoro::Task<bool> MessageService::decryptIncomingFileName(std::shared_ptr<IncomingRow> row, QString userId)
{
    const ReceiveSteps::FileName name = co_await ReceiveSteps::fileName(
        decryptorFor(userId, row->senderId, row->conversationId), row->fileName, row->encrypted, true);
    if (name.leftForLater)
        co_return false;
    row->fileName = name.name;
    co_return true;
}

// Builds the stored message from a prepared row. Fields that do not belong to the kind stay unset,
// whatever the row carries: a photo gets no duration, and only a document gets a file name.
MessageModel MessageService::incomingModel(const IncomingRow& row, const QString& chatId)
{
    const std::optional<QDateTime> createdAt = IsoTime::parse(row.createdAtText);
    MessageModel model;
    model.id = row.id;
    model.senderId = row.senderId;
    model.content = row.content;
    model.conversationId = chatId;
    // A kind this client does not know is a text with its content as received.
    model.type = storedType(row.kind);
    // The same instant in local time: 10:00 UTC reads 12:00 on a device two hours ahead. A time
    // that cannot be parsed becomes the moment of receipt.
    model.createdAt = createdAt ? createdAt->toLocalTime() : QDateTime::currentDateTime();
    model.updatedAt = model.createdAt;
    if (row.isMedia()) {
        // The address is only ever one to download from (a path in it is
        // refused, never read); the size comes from the row.
        model.mediaPath = row.mediaAddress;
        model.mediaSize = row.mediaSize;
    }
    if (isVoiceKind(row.kind) || row.kind == QLatin1String("video"))
        model.mediaDuration = row.mediaDuration;
    if (isVoiceKind(row.kind))
        model.waveformData = row.waveform;
    if (row.kind == QLatin1String("document"))
        model.originalFilename = row.fileName;
    if (row.kind == QLatin1String("video")) {
        // A peer's thumbnail path names a file on the peer's disk: never
        // read here. The thumbnail is made from the downloaded video.
        model.videoDimensions = row.dimensions;
    }
    model.isEncrypted = row.encrypted;
    model.encryptedContent = row.encryptedContent;
    model.encryptionMetadata = row.metadata;
    // Set on the model before it is stored, so the message is not first seen without a download
    // state; startIncomingDownload, which runs after the store, then only has to write a failure
    // to start.
    if (row.backgroundDownload()) {
        model.markDownloadStarting();
    } else if (const QString problem = row.unavailableAttachment(); !problem.isEmpty()) {
        // Shown as a failed download, never as one that waits for ever.
        model.downloadStatus = DownloadStatus::failed;
        model.downloadError = problem;
    }
    return model;
}

// Stores a batch in one call and answers one entry per row, in the rows' order. Entries begin as
// failed, so a row that is skipped counts as not stored. Only an ended account gives back an empty
// list.
QCoro::Task<QList<MessageService::StoredIncoming>>
MessageService::storeIncomingRows(QList<std::shared_ptr<IncomingRow>> rows, AccountRun run, ReceivedOnDisk onDisk)
{
    QPointer<MessageService> self(this);
    // The senders' profiles once for all of their rows, read together.
    QStringList senders;
    QSet<QString> readySenders;
    for (const std::shared_ptr<IncomingRow>& row : std::as_const(rows)) {
        Logger::info(QStringLiteral("📥 Processing new incoming message: %1 from %2").arg(row->id, row->senderId));
        if (!readySenders.contains(row->senderId)) {
            readySenders.insert(row->senderId);
            senders.append(row->senderId);
        }
    }
    try {
        // The store waits for this, retries included: senders that the backend does not give hold
        // the batch back for 31 seconds of waits before their fallback profiles are made.
        co_await ensureSenderProfiles(senders, run);
    } catch (...) {
        Logger::info(QStringLiteral("❌ Error processing incoming message: %1").arg(failureText(std::current_exception())));
        // With no sender ready the loop below skips each row, nothing is stored, and the caller
        // releases the batch.
        readySenders.clear();
    }
    if (outlived(self, run))
        co_return {};
    // Each conversation's direct chat is made with its first row, in the
    // rows' own transaction: a row's chat is its own conversation, which the
    // backend returned because the user is a member of it.
    IncomingStoreOptions options{.owner = run.userId, .onDisk = onDisk};
    QList<StoredIncoming> out(rows.size());
    QList<IncomingMessage> messages;
    QList<qsizetype> positions;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const IncomingRow& row = *rows.at(i);
        out[i].outcome = IncomingStoreOutcome::failed;
        if (!readySenders.contains(row.senderId))
            continue;
        // The first row of a conversation names the peer for its chat; later rows of that
        // conversation do not change it.
        if (!options.chatPeers.contains(row.conversationId))
            options.chatPeers.insert(row.conversationId, row.senderId);
        out[i].model = incomingModel(row, row.conversationId);
        // The time is parsed again and passed beside the model, because the model's own falls back
        // to the current time: only this value shows whether the row had a readable one.
        messages.append(IncomingMessage{out[i].model, IsoTime::parse(row.createdAtText)});
        positions.append(i);
    }
    if (messages.isEmpty())
        co_return out;
    const QList<IncomingStoreOutcome> outcomes =
        co_await ReceiveSteps::storeIfAbsent(m_databaseService, messages, std::move(options));
    // Relies on one outcome per message, in the order handed over; positions leads each back to
    // its row's place in out.
    for (qsizetype i = 0; i < positions.size(); ++i)
        out[positions.at(i)].outcome = outcomes.at(i);
    co_return out;
}

// Starts the download itself, but only notes what else is due, so that receiveAdmitted can
// acknowledge and notify for the whole batch at once. A text in a chat on screen asks for
// delivered and read; a photo in another chat asks for a notification only, as its delivery waits
// for the download.
QCoro::Task<MessageService::StoredFollowUp> MessageService::afterIncomingStored(std::shared_ptr<IncomingRow> row,
                                                                              MessageModel model)
{
    QPointer<MessageService> self(this);
    StoredFollowUp followUp;
    if (row->backgroundDownload()) {
        // The stored type, not the row's own word: an "audio" row is downloaded as a voice
        // message.
        const QString typeName = model.type.name();
        co_await startIncomingDownload(row, typeName);
        if (!self)
            co_return followUp;
    }
    followUp.deliver = acknowledgesOnStore(*row);
    // Both are needed: a chat left open while the app is in the background is not being looked at,
    // so its messages stay unread and are notified.
    const bool onScreen = ActiveChatManager::instance().isActive(row->conversationId) && m_context->isResumed();
    if (onScreen) {
        Logger::info(QStringLiteral("👀 IMMEDIATE READ: User is viewing chat, marking message as read immediately: %1").arg(row->id));
        followUp.read = true;
    } else {
        Logger::info(QStringLiteral("📭 Message %1 stays unread (conversation not on screen)").arg(row->id));
    }
    Logger::info(QStringLiteral("✅ Message processed and saved: %1").arg(row->id));
    if (onScreen) {
        Logger::info(QStringLiteral("🔕 NOTIFICATION: User is viewing chat %1, skipping notification for message: %2")
                         .arg(row->conversationId, row->id));
        co_return followUp;
    }
    followUp.notify = true;
    co_return followUp;
}

// Asks the download manager to fetch the attachment of a stored row. Call it only when
// backgroundDownload() holds, since the metadata and the address are dereferenced without a test.
QCoro::Task<void> MessageService::startIncomingDownload(std::shared_ptr<IncomingRow> row, QString typeName)
{
    QPointer<MessageService> self(this);
    const QString id = row->id;
    Logger::info(QStringLiteral("🚀 PHASE 6: Starting background download for %1: %2").arg(typeName, id));
    // Carries a failure out of the try: a catch block cannot co_await, so the status is written
    // after it. Empty means that the download has started.
    QString downloadError;
    try {
        std::shared_ptr<BackgroundDownloadManager> downloads = BackgroundDownloadManager::instance();
        const QJsonObject downloadMetadata = *row->metadata;
        const QString address = *row->mediaAddress;
        const std::optional<QString> task = co_await downloads->startMediaDownload(downloadMetadata, address, id, typeName);
        if (!task) {
            Logger::info(QStringLiteral("❌ Failed to start background download"));
            downloadError = QStringLiteral("Failed to start download");
        }
    } catch (...) {
        downloadError = failureText(std::current_exception());
        Logger::info(QStringLiteral("❌ Error starting background download: %1").arg(downloadError));
    }
    // Without this the message would go on showing a download that never began.
    if (self && !downloadError.isEmpty())
        co_await m_databaseService->updateMessageDownloadStatus(id, DownloadStatus::failed, downloadError);
}

// Returns at once and leaves the avatars to load by themselves: receiving does not wait for them,
// and a failure only reaches the log.
void MessageService::syncSenderAvatars(QStringList senderIds)
{
    if (senderIds.isEmpty())
        return;
    std::shared_ptr<AvatarSyncService> avatars = AvatarSyncService::instance();
    // The lambda captures nothing and gets its values as parameters. It is destroyed at the end of
    // this statement while the coroutine runs on; captures would go with it, but parameters are
    // kept in the coroutine's own frame.
    [](std::shared_ptr<AvatarSyncService> avatars, QStringList senderIds) -> QCoro::Task<void> {
        try {
            co_await avatars->syncAvatarsForUsers(senderIds);
        } catch (...) {
            const QString failure = failureText(std::current_exception());
            Logger::error(QStringLiteral("❌ Failed to sync the avatars of %1 sender(s): %2")
                              .arg(senderIds.size())
                              .arg(failure));
            for (const QString& id : std::as_const(senderIds))
                Logger::error(QStringLiteral("❌ Failed to sync sender avatar %1: %2").arg(id, failure));
        }
    }(avatars, senderIds);
}

// Tells whether being stored is enough to report the message as delivered. A text is; an
// attachment about to be downloaded is reported after its download; one that has an address but
// cannot be fetched is not reported, so the sender still sees it as sent.
bool MessageService::acknowledgesOnStore(const IncomingRow& row)
{
    // An attachment that is not downloaded is not here, whatever its address
    // names: a peer's address is never a file on this device.
    const bool remoteOnly = row.isMedia() && row.mediaAddress && !row.backgroundDownload();
    if (row.backgroundDownload()) {
        Logger::info(QStringLiteral("⏭️ PHASE 4: Skipping immediate delivery ack - will be sent after download completes"));
        return false;
    }
    if (remoteOnly) {
        Logger::error(QStringLiteral("❌ Media download failed for message %1").arg(row.id));
        Logger::error(QStringLiteral("❌ Message stored with remote address and not marked delivered"));
        Logger::error(QStringLiteral("❌ The remote file stays on the backend until a later synchronisation"));
        Logger::info(QStringLiteral("🚫 DELIVERY ACK: Not acknowledging %1 - attachment not available").arg(row.id));
        Logger::info(QStringLiteral("🚫 DELIVERY ACK: The sender keeps seeing \"sent\""));
        Logger::info(QStringLiteral("🚫 DELIVERY ACK: A later synchronisation may retry"));
        return false;
    }
    return true;
}

// Writes the delivered and read statuses of a batch and returns once they are kept locally;
// sending them to the backend goes on in a coroutine of its own. Failures are logged there and do
// not reach the caller.
QCoro::Task<void> MessageService::acknowledgeStored(QStringList delivered, QStringList read, AccountRun run)
{
    if (delivered.isEmpty() && read.isEmpty())
        co_return;
    // Deliveries first, so that a read never overtakes its delivery; a burst
    // of arrivals costs one store transaction per batch, not one per message.
    QList<StatusUpdate> updates;
    // One time for the batch, so that a message's delivery and its read carry the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    const auto add = [&updates, &now](const QStringList& ids, const QString& status, StatusUpdateSource source) {
        for (const QString& id : ids)
            updates.append(StatusUpdate{.messageId = id, .status = status, .source = source, .timestamp = now});
    };
    add(delivered, QStringLiteral("delivered"), StatusUpdateSource::userAction);
    add(read, QStringLiteral("read"), StatusUpdateSource::autoRead);
    auto committed = std::make_shared<CompletionSignal>();
    // Takes its values as parameters and the service as a guarded pointer, because it may still be
    // sending after the service has gone.
    [](QPointer<MessageService> self, QList<StatusUpdate> updates, std::shared_ptr<CompletionSignal> committed,
       AccountRun run) -> QCoro::Task<void> {
        try {
            if (!outlived(self, run))
                (void)co_await self->m_statusManager->applyStatusChanges(updates, committed);
        } catch (...) {
            const QString failure = failureText(std::current_exception());
            Logger::error(QStringLiteral("❌ DELIVERY ACK: Failed to acknowledge %1 stored messages: %2")
                              .arg(updates.size())
                              .arg(failure));
            for (const StatusUpdate& update : std::as_const(updates)) {
                if (update.status == QLatin1String("read"))
                    Logger::error(QStringLiteral("❌ IMMEDIATE READ: Failed to mark as read for %1: %2").arg(update.messageId, failure));
                else
                    Logger::error(QStringLiteral("❌ DELIVERY ACK: Failed to acknowledge delivery via status manager for %1: %2")
                                      .arg(update.messageId, failure));
            }
        }
        // Completed on the ways that skip or break off the write too, when the account has ended
        // or an exception came: the co_await below would otherwise wait for ever.
        committed->complete();
    }(QPointer<MessageService>(this), updates, committed, run);
    // The acknowledgements owed are kept before anything (a conversation's
    // mark) passes these rows.
    co_await *committed;
}

// For rows that are stored here but still count as "sent" on the backend, as when an
// acknowledgement was lost. Messages whose local status is already acknowledged are only sent
// again; the others take the usual way through acknowledgeStored, which changes the local status
// as well.
QCoro::Task<void> MessageService::acknowledgeStoredAgain(QList<QJsonObject> rows, AccountRun run)
{
    QPointer<MessageService> self(this);
    const QSet<QString> sent = ReceiveSteps::stillSentIds(rows, run.userId);
    QStringList ids;
    for (const QJsonObject& row : std::as_const(rows))
        if (sent.contains(row.value(QStringLiteral("id")).toString()))
            ids.append(row.value(QStringLiteral("id")).toString());
    if (ids.isEmpty())
        co_return;
    QStringList toMark;
    QStringList toSend;
    for (const QString& id : std::as_const(ids)) {
        const std::optional<Message> local = co_await m_databaseService->getMessageById(id);
        if (outlived(self, run))
            co_return;
        // Left out are messages not in the store, our own, and those that ReceiveSteps does not
        // count as delivered here: none of them may be reported to the sender.
        if (!local || local->senderId == run.userId || !ReceiveSteps::deliveredHere(*local))
            continue;
        if (MessageStatus::isAcknowledged(local->status))
            toSend.append(id);
        else
            toMark.append(id);
    }
    if (toSend.isEmpty() && toMark.isEmpty())
        co_return;
    Logger::info(QStringLiteral("📬 DELIVERY ACK: %1 stored message(s) still \"sent\" on the backend, acknowledging again")
                     .arg(toSend.size() + toMark.size()));
    // A reference of its own, so that the sending loop below needs nothing of the service, which
    // may go away while a request is awaited.
    std::shared_ptr<DeliveryAcknowledgmentService> delivery = m_deliveryService;
    if (!toSend.isEmpty() && m_retryQueue) {
        // Kept before they leave, as every acknowledgement owed is.
        try {
            co_await m_retryQueue->oweAcknowledgements(toSend, QStringLiteral("delivered"), QDateTime::currentDateTime());
        } catch (...) {
            // Only logged: the acknowledgements are still sent below, they are just not kept for a
            // retry should that fail.
            Logger::error(QStringLiteral("❌ DELIVERY ACK: Could not keep %1 acknowledgement(s) owed: %2")
                              .arg(toSend.size())
                              .arg(failureText(std::current_exception())));
        }
        if (outlived(self, run))
            co_return;
    }
    for (const QString& id : std::as_const(toSend))
        co_await delivery->acknowledgeDelivery(id);
    if (!toMark.isEmpty() && !outlived(self, run))
        co_await acknowledgeStored(toMark, {}, run);
}

// For rows of messages deleted here. They go straight to the delivery service: with the message
// gone there is no local status to change first. The account is checked after each one, so the
// loop stops when it ends.
QCoro::Task<void> MessageService::acknowledgeDeletedAgain(QList<QJsonObject> rows, AccountRun run)
{
    QPointer<MessageService> self(this);
    const QSet<QString> sent = ReceiveSteps::stillSentIds(rows, run.userId);
    if (sent.isEmpty() || outlived(self, run))
        co_return;
    Logger::info(QStringLiteral("📬 DELIVERY ACK: %1 message(s) deleted here still \"sent\" on the backend, acknowledging")
                     .arg(sent.size()));
    std::shared_ptr<DeliveryAcknowledgmentService> delivery = m_deliveryService;
    for (const QJsonObject& row : std::as_const(rows)) {
        const QString id = row.value(QStringLiteral("id")).toString();
        if (!sent.contains(id))
            continue;
        co_await delivery->acknowledgeDelivery(id);
        if (outlived(self, run))
            co_return;
    }
}

// Works off the kept list of deleted messages whose delivery was not yet acknowledged. It asks the
// backend which are still "sent", acknowledges those, and strikes off what is done. The list is
// changed only at the very end: a failed request or an ended account on the way leaves it whole
// for the next synchronisation.
QCoro::Task<void> MessageService::acknowledgeDeletedHere(AccountRun run)
{
    QPointer<MessageService> self(this);
    // Looked up at each use instead of keeping the pointer over the waits, during which the
    // preferences may go away. It captures the context, so it does not need the service.
    const auto preferences = [context = m_context]() -> yorv::platform::Preferences* {
        return context->preferences ? context->preferences() : nullptr;
    };
    const QStringList ids = DeletedMessages::unacknowledged(preferences(), run.userId);
    if (ids.isEmpty() || !client())
        co_return;
    QList<QJsonObject> rows;
    for (qsizetype i = 0; i < ids.size(); i += kMaxIdsPerRequest) {
        // Taken again at each step: the client may have changed meanwhile.
        yorv::backend::SupabaseClient* backend = client();
        if (!backend)
            co_return;
        const QStringList chunk = ids.mid(i, kMaxIdsPerRequest);
        const yorv::backend::QueryBuilder query = backend->from(QStringLiteral("messages"))
                                                      .select(QStringLiteral("id,status,sender_id"))
                                                      .in(QStringLiteral("id"), chunk);
        // A hundred ids may be more rows than the backend answers at once.
        auto answer = co_await yorv::backend::KeyedPages::readAllOf(query, QStringLiteral("id"), chunk.size());
        if (!answer.ok() || outlived(self, run))
            co_return; // asked again by the next synchronisation
        for (const QJsonValue& row : answer.value())
            rows.append(row.toObject());
    }
    const QSet<QString> sent = ReceiveSteps::stillSentIds(rows, run.userId);
    // Settled at once is what the backend no longer shows as "sent", rows it no longer has
    // included. Of a, b and c with only b still "sent", a and c are settled here, and b below if
    // its acknowledgement succeeds.
    QStringList settled;
    for (const QString& id : ids)
        if (!sent.contains(id))
            settled.append(id);
    if (!sent.isEmpty())
        Logger::info(QStringLiteral("📬 DELIVERY ACK: %1 message(s) deleted here still \"sent\" on the backend, acknowledging")
                         .arg(sent.size()));
    std::shared_ptr<DeliveryAcknowledgmentService> delivery = m_deliveryService;
    for (const QString& id : ids) {
        if (!sent.contains(id))
            continue;
        // Unlike acknowledgeDelivery, this gives an answer to act on: an id whose acknowledgement
        // failed stays in the list.
        const bool acknowledged = co_await delivery->acknowledgeDeliveryNow(id);
        if (outlived(self, run))
            co_return;
        if (acknowledged)
            settled.append(id);
    }
    DeletedMessages::settle(preferences(), run.userId, settled);
}

// Attachments are named by kind and their content is not shown. Texts, and kinds unknown here,
// show their content, or "New message" when it is empty.
QString MessageService::notificationText(const IncomingRow& row)
{
    if (isVoiceKind(row.kind))
        return QStringLiteral("🎤 Voice message");
    if (row.kind == QLatin1String("image"))
        return QStringLiteral("📷 Photo");
    if (row.kind == QLatin1String("video"))
        return QStringLiteral("🎬 Video");
    if (row.kind == QLatin1String("document"))
        return QStringLiteral("📄 Document");
    return row.content.isEmpty() ? QStringLiteral("New message") : row.content;
}

// Shows the notifications of a batch in one call. A failure ends in the log, because the caller
// still has ids to release and rows to hold after it.
QCoro::Task<void> MessageService::notifyIncoming(QList<std::shared_ptr<IncomingRow>> rows)
{
    QPointer<MessageService> self(this);
    try {
        // One group per conversation and sender, in the order of its first
        // row; the senders' names read together.
        QList<NotificationService::Group> groups;
        // Holds the index of a group, not a pointer to it: appending to groups may move its
        // elements. Rows of chat A from x, y and x again make two groups, the first with two
        // texts.
        QHash<std::pair<QString, QString>, qsizetype> groupOf;
        QStringList senders;
        for (const std::shared_ptr<IncomingRow>& row : std::as_const(rows)) {
            const std::pair<QString, QString> key{row->conversationId, row->senderId};
            auto at = groupOf.constFind(key);
            if (at == groupOf.cend()) {
                NotificationService::Group group;
                group.conversationId = row->conversationId;
                group.senderId = row->senderId;
                senders.append(row->senderId);
                at = groupOf.insert(key, groups.size());
                groups.append(group);
            }
            groups[*at].messageTexts.append(notificationText(*row));
        }
        senders.removeDuplicates();
        const QHash<QString, User> users = co_await m_databaseService->getUsersByIds(senders);
        if (!self)
            co_return;
        for (NotificationService::Group& group : groups) {
            const auto sender = users.constFind(group.senderId);
            // The fallback for a sender without a local user or with both names empty; the display
            // name goes before the username.
            group.senderName = QStringLiteral("Unknown User");
            if (sender != users.cend() && !sender->displayName.isEmpty())
                group.senderName = sender->displayName;
            else if (sender != users.cend() && !sender->username.isEmpty())
                group.senderName = sender->username;
        }
        std::shared_ptr<NotificationService> notifications = NotificationService::instance();
        co_await notifications->showGroupedNotificationsTogether(std::move(groups));
    } catch (...) {
        Logger::error(QStringLiteral("❌ FOREGROUND: Failed to show notification: %1").arg(failureText(std::current_exception())));
    }
}

// Turns an updated row into a status change worth applying. Without an account, or with a status
// other than "delivered" or "read", there is nothing to do.
std::optional<MessageService::StatusEcho> MessageService::admitStatusEcho(const QJsonObject& row) const
{
    const std::optional<QString> status = textOf(row, QStringLiteral("status"));
    const std::optional<QString> userId = currentUserId();
    if (!userId || !status)
        return std::nullopt;
    if (*status != QLatin1String("delivered") && *status != QLatin1String("read"))
        return std::nullopt;
    StatusEcho echo;
    echo.id = row.value(QStringLiteral("id")).toString();
    echo.status = *status;
    echo.row = row;
    if (row.value(QStringLiteral("sender_id")).toString() == *userId) {
        Logger::info(QStringLiteral("📬 OUR MESSAGE STATUS UPDATE: Message %1 changed to: %2").arg(echo.id, *status));
        // Noted only for our own messages that were read: applyStatusEchoes then looks at that
        // conversation's recent messages. A delivery does not ask for that.
        if (*status == QLatin1String("read"))
            echo.ownReadConversation = textOf(row, QStringLiteral("conversation_id"));
    } else {
        Logger::info(QStringLiteral("📬 RECEIVED MESSAGE UPDATE: Message %1 marked as: %2 by us on another device").arg(echo.id, *status));
    }
    // Each status has its own time column, so a delivered echo does not take the time of a read.
    const QString timeColumn = *status == QLatin1String("delivered") ? QStringLiteral("delivered_at") : QStringLiteral("read_at");
    echo.time = IsoTime::parse(textOf(row, timeColumn).value_or(QString()));
    return echo;
}

// The way in for a status change. It is queued and awaited like an incoming row, but in a separate
// queue, so statuses and messages do not hold each other up.
QCoro::Task<void> MessageService::handleMessageStatusUpdate(QJsonObject row)
{
    std::optional<StatusEcho> echo = admitStatusEcho(row);
    if (!echo)
        co_return;
    const std::shared_ptr<CompletionSignal> done = m_statusTurns.add(std::move(*echo));
    m_idleRelease->busy();
    if (!m_statusTurns.running)
        applyStatusTurns();
    co_await *done;
}

QCoro::Task<void> MessageService::applyStatusTurns()
{
    QPointer<MessageService> self(this);
    // Set here already because takeTurns, which sets it too, starts only after the wait below: an
    // echo arriving in between would otherwise start a second loop.
    m_statusTurns.running = true;
    // The first turn starts on the next pass of the event loop, so that the
    // echoes of one read of the channel go together.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self)
        co_return;
    QCoro::Task<void> turns = takeTurns<StatusEcho>(
        m_statusTurns, [this](QList<StatusEcho> echoes) { return applyStatusEchoes(std::move(echoes)); },
        [](const QString& failure) { Logger::error(QStringLiteral("❌ STATUS UPDATE ERROR: %1").arg(failure)); });
    co_await std::move(turns);
}

// Applies a batch of echoes in one call, then deals with each outcome by its index. Echoes of
// messages not in the store are queued for later instead of being dropped.
QCoro::Task<void> MessageService::applyStatusEchoes(QList<StatusEcho> echoes)
{
    QPointer<MessageService> self(this);
    QList<StatusUpdate> updates;
    updates.reserve(echoes.size());
    for (const StatusEcho& echo : std::as_const(echoes)) {
        StatusUpdate update;
        update.messageId = echo.id;
        update.status = echo.status;
        update.source = StatusUpdateSource::realTime;
        update.timestamp = echo.time;
        update.forceUpdate = true; // the rank rule of the store still holds
        updates.append(update);
    }
    QCoro::Task<QList<StatusChangeOutcome>> applying = m_statusManager->applyStatusChanges(updates);
    const QList<StatusChangeOutcome> outcomes = co_await std::move(applying);
    if (!self)
        co_return;
    // A set, so that twenty messages read in one conversation lead to one look at it, not twenty.
    QSet<QString> readConversations;
    for (qsizetype i = 0; i < echoes.size() && i < outcomes.size(); ++i) {
        const StatusEcho& echo = echoes.at(i);
        const StatusChangeOutcome& outcome = outcomes.at(i);
        if (echo.ownReadConversation)
            readConversations.insert(*echo.ownReadConversation);
        if (!outcome.found) {
            Logger::warning(QStringLiteral("⚠️ STATUS UPDATE: Message %1 not found locally, queuing for later").arg(echo.id));
            co_await queuePendingStatusUpdate(echo.id, echo.row);
            if (!self)
                co_return;
        } else if (!outcome.written && !outcome.stored.isEmpty()) {
            Logger::info(QStringLiteral("⏭️ STATUS UPDATE: Skipping backward/same transition: %1 → %2").arg(outcome.stored, echo.status));
        } else {
            Logger::info(QStringLiteral("✅ STATUS UPDATE: Message %1 updated from %2 to %3").arg(echo.id, outcome.stored, echo.status));
        }
    }
    // Our messages read by the peer: one look at each conversation's recent
    // messages for the batch, now that its changes are in.
    const std::optional<QString> userId = currentUserId();
    if (userId) {
        for (const QString& conversationId : std::as_const(readConversations))
            batchCheckRecentMessageStatuses(conversationId, *userId);
    }
}

// Keeps a status that came before its message. The whole row goes into the queue with it, and a
// failure is only logged, so the rest of the batch goes on.
QCoro::Task<void> MessageService::queuePendingStatusUpdate(QString messageId, QJsonObject row)
{
    try {
        Logger::info(QStringLiteral("🔧 StatusRetryQueueService initialized (event-based, no polling)"));
        // Made for this one call; it lives in the coroutine's frame and so lasts until the write
        // below has finished.
        StatusRetryQueueService queue(m_databaseService, m_context);
        // The first time that can be read is used: delivered_at, then read_at, then the current
        // time.
        std::optional<QDateTime> timestamp = IsoTime::parse(textOf(row, QStringLiteral("delivered_at")).value_or(QString()));
        if (!timestamp)
            timestamp = IsoTime::parse(textOf(row, QStringLiteral("read_at")).value_or(QString()));
        const QString status = row.value(QStringLiteral("status")).toString();
        co_await queue.queueStatusUpdate(messageId, row.toVariantMap(), QStringLiteral("real_time_queue"), status,
                                         timestamp.value_or(QDateTime::currentDateTime()));
        Logger::info(QStringLiteral("📤 Queued status update for non-existent message %1: %2").arg(messageId, status));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to queue pending status update for %1: %2")
                          .arg(messageId, failureText(std::current_exception())));
    }
}
