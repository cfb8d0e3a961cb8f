/*
 * Holds acknowledgements in two independent queues, deliveries and reads, each with its own
 * single-shot timer, and turns a queue into requests when the timer fires, the queue fills or a
 * caller flushes. flushQueue empties the queue, sendBatch waits for the disk and picks
 * sendTogether or sendSingly, and these sort the acknowledgements into taken, failed and refused.
 * The result travels back to the awaiting caller and to the sinks. The service can be destroyed
 * while a request is out, so the sending coroutines are static, own their arguments and watch a
 * QPointer.
 */
#include "services/messaging/ack_batching_service.h"

#include "backend/supabase_client.h"
#include "services/identity/supabase_query_service.h"
#include "utils/iso_time.h"
#include "utils/logger.h"
#include "utils/uuid.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSet>

#include <vector>

#include <exception>

using yorv::backend::FunctionResponse;
using yorv::backend::Result;

namespace {

// Every batching service of the process, for the last flush.
QList<QPointer<AckBatchingService>>& livingServices()
{
    // Built on first use, so it exists before the first constructor appends to it. A QPointer
    // turns null by itself once its service is gone, which is why readers test each entry. No lock
    // guards the list, so services have to be made, flushed and destroyed on one thread.
    static QList<QPointer<AckBatchingService>> services;
    return services;
}

// Words for the log only. The status sent to the server is "delivered" or "read" and is chosen
// separately in flushQueue.
QString kindWord(bool delivery)
{
    return delivery ? QStringLiteral("delivery") : QStringLiteral("read");
}

// Sends one request and turns a missing client or a time-out into an ordinary error result, so
// callers have one failure path. The arguments are taken by value because the coroutine outlives
// the call expression: its frame has to own them while the request is out.
QCoro::Task<Result<FunctionResponse>> invokeUpdates(std::shared_ptr<MessagingContext> context, QJsonArray updates,
                                                    QString idempotencyKey)
{
    yorv::backend::SupabaseClient* client = context->client ? context->client() : nullptr;
    if (!client)
        co_return yorv::backend::BackendError::notSignedIn();
    QJsonObject body{{QStringLiteral("updates"), updates}, {QStringLiteral("idempotency_key"), idempotencyKey}};
    // A request that never returns must not hold its acknowledgements for
    // ever: it counts as failed, and the caller's retry waits grow.
    const yorv::backend::FunctionsClient functions = client->functions();
    const QString name = QString::fromLatin1(AckBatchingService::kFunctionName);
    QCoro::Task<Result<FunctionResponse>> call = functions.invoke(name, body);
    const std::chrono::milliseconds limit(AckBatchingService::kRequestTimeoutMs);
    // An empty optional means the limit passed first; an error the function itself gave arrives as
    // a filled optional holding a failed Result.
    std::optional<Result<FunctionResponse>> answer = co_await SupabaseQueryService::withTimeout(std::move(call), limit);
    if (!answer)
        co_return yorv::backend::BackendError::timeout(QStringLiteral("update-message-status"));
    co_return std::move(*answer);
}

// Throws when "results" is missing or is not an object; an answer that is not a JSON object ends
// here too, since toObject() then gives an empty one. Both senders call this inside their try
// block and count the acknowledgements concerned as failed, to be tried again.
QJsonObject resultsOf(const FunctionResponse& response)
{
    const QJsonValue results = response.json.toObject().value(QStringLiteral("results"));
    if (!results.isObject())
        throw std::runtime_error("answer without \"results\" object");
    return results.toObject();
}

} // namespace

// Registers the service for flushEveryPending and sets up both timers. They are not started here:
// the first queued acknowledgement does that.
AckBatchingService::AckBatchingService(std::shared_ptr<MessagingContext> context, QObject* parent)
    : QObject(parent), m_context(std::move(context))
{
    livingServices().append(QPointer<AckBatchingService>(this));
    for (QTimer* timer : {&m_deliveryTimer, &m_readTimer}) {
        // The wait is every receipt's latency: a coarse timer may fire up to
        // 5 % late.
        timer->setTimerType(Qt::PreciseTimer);
        timer->setSingleShot(true);
        timer->setInterval(kDebounceMs);
    }
    // Nobody awaits a flush started by a timer, hence awaited = false, which lets failed reads go
    // to the failure sink. The returned task is dropped on purpose; a QCoro coroutine starts at
    // once and runs on without it.
    connect(&m_deliveryTimer, &QTimer::timeout, this, [this]() {
        if (!m_delivery.order.isEmpty())
            flushQueue(true, false);
    });
    connect(&m_readTimer, &QTimer::timeout, this, [this]() {
        if (!m_read.order.isEmpty())
            flushQueue(false, false);
    });
}

// The time's key is derived from the status: "delivered" gives "delivered_at" and "read" gives
// "read_at". A new status would therefore change the key as well.
QJsonObject AckBatchingService::updateObject(const PendingAck& ack, const QString& status)
{
    return QJsonObject{{QStringLiteral("message_id"), ack.messageId},
                       {QStringLiteral("status"), status},
                       {status + QStringLiteral("_at"), IsoTime::toUtcText(ack.timestamp)}};
}

QCoro::Task<QList<PendingAck>> AckBatchingService::queueDeliveryAck(QString messageId, QDateTime time)
{
    return queueAck(std::move(messageId), std::move(time), true);
}

QCoro::Task<QList<PendingAck>> AckBatchingService::queueReadAck(QString messageId, QDateTime time)
{
    return queueAck(std::move(messageId), std::move(time), false);
}

// Shared path of both kinds. The returned list is empty unless this very call filled the queue and
// its flush had failures; an empty list does not mean that the acknowledgement has been sent.
QCoro::Task<QList<PendingAck>> AckBatchingService::queueAck(QString messageId, QDateTime time, bool delivery)
{
    Logger::info(QStringLiteral("📦 ACK BATCHING: Queuing %1 ACK for message %2").arg(kindWord(delivery), messageId));
    Queue& queue = delivery ? m_delivery : m_read;
    // An id already waiting keeps its place and only gets the newer time. `order` and `entries`
    // must hold the same ids, because flushQueue looks up each id of `order` in `entries`.
    if (!queue.entries.contains(messageId))
        queue.order.append(messageId);
    queue.entries.insert(messageId, PendingAck{messageId, time});
    // Each call starts the 50 ms anew, also for a repeated id: acknowledgements at 0, 30 and 60 ms
    // go out together at about 110 ms. The size limit below bounds how many a steady stream can
    // gather.
    restartTimer(delivery);
    // True from 100 entries on, so the hundredth distinct id triggers the flush and no batch made
    // here exceeds kMaxBatchSize. The caller that added it waits for the sending; the ones before
    // it returned at once.
    if (queue.order.size() > kMaxBatchSize - 1) {
        Logger::info(QStringLiteral("🚀 ACK BATCHING: Max batch size reached, flushing %1 batch").arg(kindWord(delivery)));
        QList<PendingAck> failed = co_await flushQueue(delivery, true);
        co_return failed;
    }
    co_return QList<PendingAck>();
}

// QTimer::start() on a running timer stops it and begins the full interval again, which is what
// makes the wait a debounce.
void AckBatchingService::restartTimer(bool delivery)
{
    (delivery ? m_deliveryTimer : m_readTimer).start();
}

// Everything up to sendBatch runs without suspending, so acknowledgements queued while the request
// is out land in an empty queue and start a batch of their own.
QCoro::Task<QList<PendingAck>> AckBatchingService::flushQueue(bool delivery, bool awaited)
{
    Queue& queue = delivery ? m_delivery : m_read;
    if (queue.order.isEmpty())
        co_return QList<PendingAck>();
    // Copy and empty before any wait, so that no acknowledgement goes out twice.
    QList<PendingAck> acks;
    // `order` gives the sequence of sending; the hash alone would lose it.
    acks.reserve(queue.order.size());
    for (const QString& id : std::as_const(queue.order))
        acks.append(queue.entries.value(id));
    queue.order.clear();
    queue.entries.clear();
    (delivery ? m_deliveryTimer : m_readTimer).stop();
    Logger::info(QStringLiteral("🚀 ACK BATCHING: Flushing %1 %2 ACKs").arg(acks.size()).arg(kindWord(delivery)));
    const QString status = delivery ? QStringLiteral("delivered") : QStringLiteral("read");
    // The service may be destroyed during the wait below. After it, members are reached through
    // `self` only, while the acknowledgements, the status and the two flags live in the coroutine
    // frame.
    QPointer<AckBatchingService> self(this);
    SendOutcome sent = co_await sendBatch(QPointer<QObject>(this), m_context, acks, status);
    if (self && self->m_settledSink && (!sent.taken.isEmpty() || !sent.refused.isEmpty()))
        self->m_settledSink(sent.taken, sent.refused, status);
    // Failed deliveries go to the sink in either case, failed reads only when nobody awaits the
    // flush; an awaiting caller gets them as the return value instead, so that they are not
    // retried twice. `self` is tested again because the settled sink has run in between.
    if (!sent.failed.isEmpty() && (delivery || !awaited) && self && self->m_failureSink)
        self->m_failureSink(sent.failed, status);
    co_return sent.failed;
}

// Both flushes are started before either is awaited. As QCoro tasks begin at once, both queues are
// already empty at the first suspension and the two sendings overlap instead of adding up.
QCoro::Task<AckBatchingService::FlushOutcome> AckBatchingService::flushAll()
{
    Logger::info(QStringLiteral("🔄 ACK BATCHING: Force flushing all pending batches"));
    QCoro::Task<QList<PendingAck>> deliveries = flushQueue(true, true);
    QCoro::Task<QList<PendingAck>> reads = flushQueue(false, true);
    FlushOutcome outcome;
    outcome.failedDeliveries = co_await deliveries;
    outcome.failedReads = co_await reads;
    Logger::info(QStringLiteral("🔄 ACK BATCHING: Flush completed - %1").arg(outcome.ok() ? "SUCCESS" : "FAILED"));
    co_return outcome;
}

namespace {

// Awaits the flushes one after the other, but they are already running, so the whole takes about
// as long as the slowest. The bool carries no news: it gives withTimeout a value to return, so
// that an empty optional can mean a time-out. The vector is taken by value to keep the tasks in
// this frame.
QCoro::Task<bool> awaitEvery(std::vector<QCoro::Task<AckBatchingService::FlushOutcome>> flushes)
{
    for (QCoro::Task<AckBatchingService::FlushOutcome>& flush : flushes)
        (void)co_await std::move(flush);
    co_return true;
}

// Sorts the acknowledgements of one answer by what it said of each.
void sortByAnswer(AckBatchingService::SendOutcome& outcome, const QList<PendingAck>& acks,
                  const QHash<QString, QString>& errors, bool unnamedFailures)
{
    // Each acknowledgement lands in exactly one list. A named permanent error refuses it even when
    // unnamed failures exist; another named error, or any unnamed failure, makes it failed; only
    // what remains counts as taken.
    for (const PendingAck& ack : acks) {
        const auto error = errors.constFind(ack.messageId);
        if (error != errors.cend() && AckBatchingService::refusesForGood(*error)) {
            Logger::warning(QStringLiteral("🚫 ACK BATCHING: %1 cannot be acknowledged: %2").arg(ack.messageId, *error));
            outcome.refused.append(ack);
            outcome.refusals.insert(ack.messageId, *error);
        } else if (error != errors.cend() || unnamedFailures) {
            outcome.failed.append(ack);
        } else {
            outcome.taken.append(ack);
        }
    }
}

// The whole request refused: every acknowledgement in it, for good or for now.
void sortByFailure(AckBatchingService::SendOutcome& outcome, const QList<PendingAck>& acks,
                   const yorv::backend::BackendError& error)
{
    // Without a lasting refusal the whole list is kept for a later try. Otherwise the one error
    // applies to every message of the request, and each id gets the same text in `refusals`.
    if (!AckBatchingService::refusesForGood(error)) {
        outcome.failed.append(acks);
        return;
    }
    Logger::warning(QStringLiteral("🚫 ACK BATCHING: %1 acknowledgement(s) cannot be sent: %2")
                        .arg(acks.size())
                        .arg(error.toString()));
    for (const PendingAck& ack : acks) {
        outcome.refused.append(ack);
        outcome.refusals.insert(ack.messageId, error.toString());
    }
}

// The per-update errors of an answer by message id; `unnamed` tells
// whether some failure was left without an id this list knows.
QHash<QString, QString> errorsOf(const QJsonObject& results, const QList<PendingAck>& acks, bool* unnamed)
{
    // Errors for ids that were not in the request are left out of the map. They still show in the
    // server's counts and so can set `unnamed`.
    QSet<QString> asked;
    for (const PendingAck& ack : acks)
        asked.insert(ack.messageId);
    QHash<QString, QString> errors;
    for (const QJsonValue& value : results.value(QStringLiteral("errors")).toArray()) {
        const QJsonObject error = value.toObject();
        const QString id = error.value(QStringLiteral("message_id")).toString();
        if (asked.contains(id))
            errors.insert(id, error.value(QStringLiteral("error")).toString());
    }
    // A count that does not add up (or is not a number) leaves failures unnamed.
    const int successful = results.value(QStringLiteral("successful")).toInt(0);
    *unnamed = results.value(QStringLiteral("failed")).toInt(0) > errors.size()
               || successful + errors.size() < acks.size();
    // Example with five acknowledgements: 3 successful, 2 failed and one named error gives 2 > 1,
    // so `unnamed` is true and the four without an error all count as failed. With both errors
    // named, 2 > 2 and 3 + 2 < 5 are false, and the three others count as taken.
    return errors;
}

} // namespace

// Takes this service off the list and sweeps out entries that have become null. The QPointer to
// this object is still set here, since QObject's own destructor clears it later, so the comparison
// with `this` is needed.
AckBatchingService::~AckBatchingService()
{
    livingServices().removeIf([this](const QPointer<AckBatchingService>& service) { return !service || service == this; });
}

bool AckBatchingService::refusesForGood(const yorv::backend::BackendError& error)
{
    // A status of 0, as for a request that got no HTTP answer, falls below 400 and stays
    // retryable, as does any 5xx. So 404 refuses for good, while 429 and 500 do not.
    const int status = error.httpStatus;
    // A relay error is the gateway's, not the function's answer.
    if (status < 400 || status >= 500 || error.code == QLatin1String("relay_error"))
        return false;
    // 401: the session (refreshed once already); 403: the session needs
    // repair; 408, 425, 429: later; 409: a conflict that may clear.
    return status != 401 && status != 403 && status != 408 && status != 409 && status != 425 && status != 429;
}

// The comparison is exact and case-sensitive. Any other wording, an empty text included, counts as
// temporary, so an unknown error leads to another try and not to a dropped acknowledgement.
bool AckBatchingService::refusesForGood(const QString& updateError)
{
    return updateError == QLatin1String("message not found")
           || updateError == QLatin1String("sender cannot advance own message")
           || updateError == QLatin1String("invalid update");
}

// Starts the flush of each service that has something queued and then waits for them together
// under one limit. A batch already on its way is not covered, because its queue was emptied when
// it left.
QCoro::Task<void> AckBatchingService::flushEveryPending(std::chrono::milliseconds limit)
{
    std::vector<QCoro::Task<FlushOutcome>> flushes;
    int waiting = 0;
    for (const QPointer<AckBatchingService>& service : std::as_const(livingServices())) {
        if (!service || service->pendingDeliveryCount() + service->pendingReadCount() == 0)
            continue;
        // Counted before flushAll, which empties the queues as soon as it is called.
        waiting += service->pendingDeliveryCount() + service->pendingReadCount();
        flushes.push_back(service->flushAll());
    }
    if (flushes.empty())
        co_return;
    Logger::info(QStringLiteral("📤 ACK BATCHING: Sending %1 waiting acknowledgement(s) before the end").arg(waiting));
    const std::optional<bool> done =
        co_await SupabaseQueryService::withTimeout(awaitEvery(std::move(flushes)), limit);
    if (!done)
        Logger::warning(QStringLiteral("⚠️ ACK BATCHING: Acknowledgements still on their way at the end stay queued for the next start"));
}

// Bypasses the queues and timers and does not call the sinks: the caller reads the whole outcome
// from the return value. 203 acknowledgements go as 100, 100 and 3, the last three as single
// requests.
QCoro::Task<AckBatchingService::SendOutcome> AckBatchingService::send(QPointer<QObject> owner,
                                                                      std::shared_ptr<MessagingContext> context,
                                                                      QList<PendingAck> acks, QString status)
{
    SendOutcome total;
    for (qsizetype i = 0; i < acks.size(); i += kMaxBatchSize) {
        // Checked before each part. If the owner goes during the second of three parts, that part
        // keeps its own outcome and everything from the third on is added as failed.
        if (!owner) {
            total.failed.append(acks.mid(i));
            break;
        }
        const SendOutcome part = co_await sendBatch(owner, context, acks.mid(i, kMaxBatchSize), status);
        total.taken.append(part.taken);
        total.failed.append(part.failed);
        total.refused.append(part.refused);
        total.refusals.insert(part.refusals);
    }
    co_return total;
}

// Common gate of send and flushQueue: first the disk, then the owner, then the choice of mode.
// Being held back counts as failed, never as refused, so these acknowledgements can be offered
// again.
QCoro::Task<AckBatchingService::SendOutcome> AckBatchingService::sendBatch(QPointer<QObject> owner,
                                                                           std::shared_ptr<MessagingContext> context,
                                                                           QList<PendingAck> acks, QString status)
{
    // What an acknowledgement vouches for is on the disk first; a disk that
    // did not take it holds them all for a later try.
    if (context->storeOnDisk && !acks.isEmpty()) {
        QCoro::Task<bool> waiting = context->storeOnDisk();
        if (!co_await std::move(waiting)) {
            Logger::warning(QStringLiteral("⚠️ ACK BATCHING: %1 acknowledgement(s) wait: the store is not on the disk")
                                .arg(acks.size()));
            SendOutcome held;
            held.failed = acks;
            co_return held;
        }
    }
    // The service (and the client it sends through) may have gone while
    // the disk was awaited: nothing leaves for it.
    if (!owner) {
        SendOutcome held;
        held.failed = acks;
        co_return held;
    }
    // Four or more share one request, one to three go singly. The size is that of this part, not
    // of the whole list given to send.
    if (acks.size() >= kBatchThreshold) {
        SendOutcome together = co_await sendTogether(context, acks, status);
        co_return together;
    }
    Logger::info(QStringLiteral("🎯 ACK BATCHING: Using individual mode for %1 ACKs to ensure reliability").arg(acks.size()));
    SendOutcome singly = co_await sendSingly(owner, context, acks, status);
    co_return singly;
}

// Needs no owner: it makes a single request, and sendBatch checked the owner immediately before.
QCoro::Task<AckBatchingService::SendOutcome> AckBatchingService::sendTogether(std::shared_ptr<MessagingContext> context,
                                                                              QList<PendingAck> acks, QString status)
{
    SendOutcome outcome;
    // One key covers the whole request. It is made anew on each call, so a later resend of the
    // same acknowledgements carries a different key.
    const QString key = Uuid::generateV4();
    QJsonArray updates;
    for (const PendingAck& ack : std::as_const(acks))
        updates.append(updateObject(ack, status));
    Logger::info(QStringLiteral("📤 ACK BATCHING: Sending batch of %1 %2 ACKs with idempotency key: %3")
                     .arg(acks.size())
                     .arg(status, key));
    try {
        Result<FunctionResponse> result = co_await invokeUpdates(context, updates, key);
        if (!result.ok()) {
            // The status only selects the log text; sortByFailure below decides between failed and
            // refused from the error itself.
            if (result.error().httpStatus != 0 && result.error().httpStatus != 200)
                Logger::error(QStringLiteral("❌ ACK BATCHING: Batch failed with status %1").arg(result.error().httpStatus));
            else
                Logger::error(QStringLiteral("❌ ACK BATCHING: Exception sending batch: %1").arg(result.error().toString()));
            logFailedAcks();
            sortByFailure(outcome, acks, result.error());
            co_return outcome;
        }
        // A successful call with a status other than 200 has no counts to rely on, so the whole
        // batch stays for a later try.
        if (result->httpStatus != 200) {
            Logger::error(QStringLiteral("❌ ACK BATCHING: Batch failed with status %1").arg(result->httpStatus));
            logFailedAcks();
            outcome.failed = acks;
            co_return outcome;
        }
        const QJsonObject results = resultsOf(*result);
        const int successful = results.value(QStringLiteral("successful")).toInt(0);
        const int failed = results.value(QStringLiteral("failed")).toInt(0);
        Logger::info(QStringLiteral("✅ ACK BATCHING: Batch sent successfully - %1 succeeded, %2 failed")
                         .arg(successful)
                         .arg(failed));
        const QJsonArray errors = results.value(QStringLiteral("errors")).toArray();
        if (!errors.isEmpty())
            Logger::error(QStringLiteral("❌ ACK BATCHING: Errors from server: %1")
                              .arg(QString::fromUtf8(QJsonDocument(errors).toJson(QJsonDocument::Compact))));
        // A failure the answer does not name makes every unnamed one a failure
        // too: sending them again is harmless.
        bool unnamed = false;
        const QHash<QString, QString> byId = errorsOf(results, acks, &unnamed);
        if (failed > 0)
            logFailedAcks();
        sortByAnswer(outcome, acks, byId, unnamed);
    } catch (const std::exception& e) {
        Logger::error(QStringLiteral("❌ ACK BATCHING: Exception sending batch: %1").arg(QString::fromUtf8(e.what())));
        logFailedAcks();
        // An exception may come after part of the list was sorted. Starting over keeps an
        // acknowledgement from appearing both here and in another list.
        outcome = SendOutcome();
        outcome.failed = acks;
    }
    co_return outcome;
}

// One request per acknowledgement, strictly in turn, so an error or exception for one does not
// affect the others.
QCoro::Task<AckBatchingService::SendOutcome> AckBatchingService::sendSingly(QPointer<QObject> owner,
                                                                            std::shared_ptr<MessagingContext> context,
                                                                            QList<PendingAck> acks, QString status)
{
    SendOutcome outcome;
    // `ack` refers into the by-value parameter, which lives in the coroutine frame and therefore
    // stays valid across the waits.
    for (const PendingAck& ack : std::as_const(acks)) {
        // Each one waits for the one before: the service (and the client it
        // sends through) may have gone meanwhile.
        if (!owner) {
            outcome.failed.append(ack);
            continue;
        }
        try {
            QJsonArray single;
            single.append(updateObject(ack, status));
            Result<FunctionResponse> result = co_await invokeUpdates(context, single, Uuid::generateV4());
            if (!result.ok() || result->httpStatus != 200) {
                if (!result.ok() && result.error().httpStatus == 0)
                    Logger::error(QStringLiteral("❌ Individual ACK exception for %1: %2")
                                      .arg(ack.messageId, result.error().toString()));
                else
                    Logger::error(QStringLiteral("❌ Individual ACK request failed for %1").arg(ack.messageId));
                logFailedAcks();
                // An answer with an unexpected status is retried. A real error may be lasting: a
                // 404 moves this one to refused, a 500 leaves it failed.
                if (result.ok())
                    outcome.failed.append(ack);
                else
                    sortByFailure(outcome, {ack}, result.error());
                continue;
            }
            const QJsonObject results = resultsOf(*result);
            // The request held one update, so exactly 1 is the only count that means success; a
            // missing or non-numeric count reads as 0.
            if (results.value(QStringLiteral("successful")).toInt(0) == 1) {
                Logger::info(QStringLiteral("✅ Individual ACK successful for %1").arg(ack.messageId));
                outcome.taken.append(ack);
                continue;
            }
            Logger::error(QStringLiteral("❌ Individual ACK failed for %1").arg(ack.messageId));
            logFailedAcks();
            bool unnamed = false;
            // The `unnamed` result is not used, as the call below passes true. The map matters
            // only for a named lasting error, which turns failed into refused.
            QHash<QString, QString> byId = errorsOf(results, {ack}, &unnamed);
            // A single update that did not succeed failed, named or not.
            sortByAnswer(outcome, {ack}, byId, true);
        } catch (const std::exception& e) {
            Logger::error(QStringLiteral("❌ Individual ACK exception for %1: %2")
                              .arg(ack.messageId, QString::fromUtf8(e.what())));
            logFailedAcks();
            outcome.failed.append(ack);
        }
    }
    co_return outcome;
}

// Logs and nothing more. The retry depends on the failed list that the senders return.
void AckBatchingService::logFailedAcks()
{
    Logger::warning(QStringLiteral("⚠️ ACK BATCHING: Batch failed - caller will handle retry through StatusRetryQueueService"));
}
