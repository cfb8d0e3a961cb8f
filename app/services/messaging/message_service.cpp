/*
 * Runs the live side of messaging for the signed-in user: it joins a realtime channel, hands
 * inserted and updated rows to their handlers and keeps the channel in step with the user's
 * conversations. initialize() loads the conversations, joins, starts two timers and synchronises;
 * the heartbeat timer can lead through reconnectSubscription() back to it, while the
 * reconciliation timer looks for conversations not yet covered. Coroutines note m_lifetime before
 * they suspend and compare it afterwards, because dispose() raises it and the service itself may
 * be gone by then.
 */
#include "services/messaging/message_service.h"
#include "utils/failure_text.h"

#include "backend/supabase_client.h"
#include "services/media/image_message_service.h"
#include "services/media/voice_message_service.h"
#include "services/messaging/delivery_acknowledgment_service.h"
#include "services/messaging/status_retry_queue_service.h"
#include "services/store/database_service.h"
#include "utils/logger.h"
#include "utils/unhandled_errors.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QJsonDocument>
#include <QVariantMap>

#include <algorithm>
#include <exception>

using yorv::backend::PostgresChangeEvent;
using yorv::backend::PostgresChangesBinding;
using yorv::backend::RealtimeChannel;

MessageService::MessageService(DatabaseService& databaseService, std::shared_ptr<MessagingContext> context,
                               std::shared_ptr<StatusRetryQueueService> retryQueue, QObject* parent)
    : QObject(parent)
    , m_databaseService(&databaseService)
    , m_context(std::move(context))
    , m_retryQueue(std::move(retryQueue))
    , m_deliveryService(std::make_shared<DeliveryAcknowledgmentService>(m_databaseService, m_context))
    , m_statusManager(std::make_unique<MessageStatusManager>(m_databaseService, m_deliveryService, m_retryQueue))
    , m_idleRelease(std::make_unique<IdleRelease>(kReleaseAfterItems, kReleaseQuiet, [this] { releaseMemoryAfterBurst(); }))
{
    // The voice and image services are process-wide; taking them here makes
    // sure they exist before the first send.
    (void)VoiceMessageService::instance();
    (void)ImageMessageService::instance();
    // A delivery or read mark that could not be sent is kept in the retry
    // queue, so that it reaches the sender once the backend answers again.
    // The sending may fail after the store is closed (a flush still
    // awaited after this service is gone): then there is nowhere to keep it.
    std::weak_ptr<StatusRetryQueueService> queue = m_retryQueue;
    DatabaseService* store = m_databaseService;
    // The raw store pointer cannot show whether the store is still open. This QPointer turns null
    // once the database object is destroyed, so the sinks test it before they go on.
    QPointer<AppDatabase> storeOpen(&m_databaseService->database());
    m_deliveryService->setFailureSink([queue, store, storeOpen](QList<PendingAck> acks, QString status) {
        auto retryQueue = queue.lock();
        if (retryQueue && storeOpen)
            queueFailedAcks(retryQueue, store, std::move(acks), std::move(status));
    });
    // What the backend took (or can never take) is owed no longer.
    m_deliveryService->setSettledSink([queue, storeOpen](QList<PendingAck> taken, QList<PendingAck> refused, QString status) {
        auto retryQueue = queue.lock();
        if (retryQueue && storeOpen)
            retryQueue->settle(std::move(taken), std::move(refused), std::move(status));
    });
}

// Called from a sink that holds no pointer to the service, so it may finish after the service is
// gone. The shared retryQueue and the copied list stay alive in the coroutine for that time.
QCoro::Task<void> MessageService::queueFailedAcks(std::shared_ptr<StatusRetryQueueService> retryQueue,
                                                  DatabaseService* store, QList<PendingAck> acks, QString status)
{
    for (const PendingAck& ack : std::as_const(acks)) {
        // Caught per acknowledgement, so one that cannot be stored does not keep the rest of the
        // list from being queued.
        try {
            const std::optional<Message> row = co_await store->getMessageById(ack.messageId);
            // The status is the prefix of both labels: "read" gives the reason
            // "read_acknowledgment_service_failed" here and the label "read_acknowledgment_failed"
            // below.
            QVariantMap metadata{{QStringLiteral("failure_reason"), status + QStringLiteral("_acknowledgment_service_failed")}};
            if (row) {
                metadata.insert(QStringLiteral("senderId"), row->senderId);
                metadata.insert(QStringLiteral("conversationId"), row->conversationId);
            }
            // The acknowledgement's own timestamp goes along, so the time of the failure does not
            // replace it.
            co_await retryQueue->queueStatusUpdate(ack.messageId, metadata,
                                                   status + QStringLiteral("_acknowledgment_failed"), status,
                                                   ack.timestamp);
        } catch (...) {
            Logger::error(QStringLiteral("❌ DELIVERY ACK: Could not keep failed acknowledgement of %1: %2")
                              .arg(ack.messageId, failureText(std::current_exception())));
        }
    }
}

MessageService::~MessageService()
{
    // Comes before the turns are released, so that m_lifetime has already moved on when the
    // waiting coroutines continue.
    dispose();
    // Rows and echoes still waiting for their turn are not handled (the next
    // synchronisation takes them up); whoever awaits them goes on.
    m_incomingTurns.releaseAll();
    m_statusTurns.releaseAll();
}

// Empty when the context has no user lookup, and also when that lookup names nobody; callers treat
// both as signed out.
std::optional<QString> MessageService::currentUserId() const
{
    if (!m_context->currentUserId)
        return std::nullopt;
    return m_context->currentUserId();
}

// May be null, so callers test it before they build a query.
yorv::backend::SupabaseClient* MessageService::client() const
{
    return m_context->client ? m_context->client() : nullptr;
}

QCoro::Task<MessagingQueryResult> MessageService::guarded(QString label, MessagingContext::RestCall call, int attempts,
                                                          std::chrono::milliseconds timeout) const
{
    // Without a runner the caller still gets a task, one that ends with an error result. The label
    // is a parameter and not a capture, because the lambda object is destroyed at the end of the
    // statement while a parameter lives in the coroutine's own frame.
    if (!m_context->guardedQuery)
        return [](QString label) -> QCoro::Task<MessagingQueryResult> {
            co_return yorv::backend::BackendError::invalidRequest(QStringLiteral("no query runner for ") + label);
        }(label);
    return m_context->guardedQuery(std::move(label), std::move(call), attempts, timeout);
}

namespace {

QCoro::Task<yorv::backend::Result<QJsonArray>> guardedPage(
    std::function<QCoro::Task<MessagingQueryResult>(QString, MessagingContext::RestCall, int, std::chrono::milliseconds)> runner,
    QString label, yorv::backend::QueryBuilder query, int attempts, std::chrono::milliseconds timeout)
{
    // The query is captured by copy, so the runner can execute it anew for a further attempt.
    const MessagingContext::RestCall call = [query]() { return query.execute(); };
    const MessagingQueryResult result = co_await runner(label, call, attempts, timeout);
    if (!result.ok())
        co_return result.error();
    co_return result.value().toArray();
}

// True for an empty list of conversations. An empty covered set, which elsewhere marks an
// unfiltered channel, gives false as soon as there is one conversation, so a change away from such
// a channel is followed by a catch-up.
bool coversAll(const QSet<QString>& covered, const QStringList& conversations)
{
    return std::all_of(conversations.cbegin(), conversations.cend(),
                       [&](const QString& id) { return covered.contains(id); });
}
} // namespace

QCoro::Task<yorv::backend::Result<QJsonArray>> MessageService::guardedReadAll(QString label,
                                                                              yorv::backend::QueryBuilder query,
                                                                              QString keyColumn, int attempts,
                                                                              std::chrono::milliseconds timeout,
                                                                              std::optional<qsizetype> most) const
{
    // Copied out of the context, so that the later pages need neither this service nor its context
    // once the coroutine has suspended.
    auto runner = m_context->guardedQuery;
    if (!runner)
        co_return yorv::backend::BackendError::invalidRequest(QStringLiteral("no query runner for ") + label);
    // The pages after the first are logged as such.
    const yorv::backend::KeyedPages::Run run = [runner, label, attempts, timeout](yorv::backend::QueryBuilder page,
                                                                                  int number) {
        // For "get_user_conversations" the first page runs under that label, and pages two, three
        // and so on under "get_user_conversations_next_page". Attempts and timeout are handed over
        // anew for each page, so they do not limit the read as a whole.
        return guardedPage(runner, number == 1 ? label : label + QStringLiteral("_next_page"), std::move(page),
                           attempts, timeout);
    };
    co_return co_await yorv::backend::KeyedPages::readAll(std::move(query), keyColumn, run, most);
}

// The ids a and b become conversation_id=in.("a","b"). The list should not be empty; openChannel()
// calls this only with slices that hold at least one id.
QString MessageService::conversationFilter(const QStringList& conversationIds)
{
    QStringList quoted;
    for (const QString& id : conversationIds)
        quoted.append(QLatin1Char('"') + id + QLatin1Char('"'));
    return QStringLiteral("conversation_id=in.(") + quoted.join(QLatin1Char(',')) + QLatin1Char(')');
}

QString MessageService::channelTopic() const
{
    return m_messageChannel ? m_messageChannel->topic() : QString();
}

// --- subscription ------------------------------------------------------------

QCoro::Task<QStringList> MessageService::getUserConversations(QString userId)
{
    yorv::backend::SupabaseClient* backend = client();
    // Failures throw instead of returning an empty list, because an empty list is a valid answer
    // that leads to a channel without a conversation filter.
    if (!backend)
        throw std::runtime_error("Failed to load conversations: no backend client");
    // A long-time user may have more conversations than one answer holds.
    yorv::backend::QueryBuilder query = backend->from(QStringLiteral("participants"))
                                            .select(QStringLiteral("conversation_id"))
                                            .eq(QStringLiteral("user_id"), userId);
    const yorv::backend::Result<QJsonArray> result =
        co_await guardedReadAll(QStringLiteral("get_user_conversations"), std::move(query),
                                QStringLiteral("conversation_id"), 3, std::chrono::seconds(10));
    if (!result.ok()) {
        Logger::error(QStringLiteral("❌ CRITICAL: Failed to get user conversations: %1").arg(result.error().message));
        throw std::runtime_error(("Failed to load conversations: " + result.error().message).toStdString());
    }
    QStringList ids;
    QSet<QString> seen;
    for (const QJsonValue& row : result.value()) {
        const QString id = row.toObject().value(QStringLiteral("conversation_id")).toString();
        // Rows without an id and repeated ids are dropped; the rest keep the order in which the
        // backend returned them.
        if (!id.isEmpty() && !seen.contains(id)) {
            seen.insert(id);
            ids.append(id);
        }
    }
    if (ids.isEmpty())
        Logger::info(QStringLiteral("📭 User has no conversations yet"));
    else
        Logger::info(QStringLiteral("✅ Loaded %1 conversations for user").arg(ids.size()));
    co_return ids;
}

// Hands the channel and its bookkeeping to the caller as one unit and leaves the service without a
// channel. The channel is neither left nor disconnected here, so it goes on delivering rows while
// a successor joins.
MessageService::HeldChannel MessageService::takeChannel()
{
    HeldChannel held{std::move(m_messageChannel), std::move(m_channelConversations), std::move(m_channelJoins)};
    m_messageChannel.reset();
    // A moved-from set has no guaranteed content, and other methods read an empty one as
    // "unfiltered", so it is cleared explicitly.
    m_channelConversations.clear();
    m_channelJoins.reset();
    return held;
}

// Reverses takeChannel(). It overwrites the current members, so a channel still held there has to
// be released first. The join counter returns as the same shared object that the channel's handler
// counts on.
void MessageService::restoreChannel(HeldChannel held)
{
    m_messageChannel = std::move(held.channel);
    m_channelConversations = std::move(held.conversations);
    m_channelJoins = std::move(held.joins);
}

// Accepts null. The coroutine below owns a reference of its own, so the channel lives until
// unsubscribe() is done even if the service has dropped it or is destroyed.
void MessageService::unsubscribeLater(std::shared_ptr<RealtimeChannel> channel)
{
    if (!channel)
        return;
    // Cut before leaving, so that a late "subscribed" signal from the outgoing channel cannot
    // start another synchronisation.
    disconnect(channel.get(), nullptr, this, nullptr);
    // Started, not waited for.
    [](std::shared_ptr<RealtimeChannel> channel) -> QCoro::Task<void> {
        (void)co_await channel->unsubscribe();
    }(channel);
}

// Also empties the set of covered conversations and drops the join counter; without an open
// channel it has no effect.
void MessageService::releaseChannel()
{
    unsubscribeLater(takeChannel().channel);
}

// Only prepares the channel; the caller still has to await subscribe(). It replaces
// m_messageChannel without leaving the old one, so callers release or take that one first. The
// refreshed flag only changes the wording of a log line.
void MessageService::openChannel(const QString& name, const QStringList& conversations, bool refreshed)
{
    yorv::backend::SupabaseClient* backend = client();
    if (!backend)
        throw std::runtime_error("no backend client");
    std::shared_ptr<RealtimeChannel> channel = backend->channel(name);
    QStringList filters;
    // Splits the ids over several filters. With a limit of n, 2n + 1 conversations give three
    // filters, the last holding one id, and so six bindings: three for INSERT and three for
    // UPDATE.
    for (qsizetype i = 0; i < conversations.size(); i += kMaxConversationsPerBinding)
        filters.append(conversationFilter(conversations.mid(i, kMaxConversationsPerBinding)));
    // With no conversations the loop adds nothing. This one blank entry still yields the two
    // bindings, without a conversation filter.
    if (filters.isEmpty())
        filters.append(QString());
    // The channel can outlive the service while it is leaving, so its callbacks reach the service
    // through this pointer and do nothing once it is null.
    QPointer<MessageService> self(this);
    for (const QString& event : {QStringLiteral("INSERT"), QStringLiteral("UPDATE")}) {
        for (const QString& filter : std::as_const(filters)) {
            PostgresChangesBinding binding;
            binding.event = event;
            binding.schema = QStringLiteral("public");
            binding.table = QStringLiteral("messages");
            binding.filter = filter;
            channel->onPostgresChanges(binding, [self, refreshed](const PostgresChangeEvent& change) {
                if (self)
                    self->onPostgresChange(change, refreshed);
            });
        }
    }
    m_messageChannel = channel;
    // An empty set also serves as the mark of an unfiltered channel; coverConversations() and
    // findNewConversations() rely on that.
    m_channelConversations = QSet<QString>(conversations.cbegin(), conversations.cend());
    // A rejoin after a drop (or a first join that only succeeded later) may
    // have missed rows and left acknowledgements behind: catch up after it.
    auto joins = std::make_shared<int>(0);
    m_channelJoins = joins;
    connect(channel.get(), &RealtimeChannel::subscribed, this, [self, joins]() {
        // A normal first join raises the count from 0 to 1 and passes, since whoever opened the
        // channel decides about synchronising. The next join makes it 2 and catches up. After an
        // unanswered start joinStartChannel() presets 1, so even the first success arrives here as
        // 2.
        if (++*joins > 1 && self) {
            Logger::info(QStringLiteral("🔄 Realtime channel rejoined - synchronising missed messages"));
            self->processStatusRetryQueueImmediately();
            self->syncMessages();
        }
    });
}

void MessageService::onPostgresChange(const PostgresChangeEvent& change, bool refreshed)
{
    // Done before the type is looked at, so a change of another kind also counts as a sign of life
    // for the heartbeat.
    markSubscriptionActive();
    const QJsonObject record = change.record;
    if (change.type == QLatin1String("INSERT")) {
        handleIncomingMessage(record, change.valuesLeftOut());
    } else if (change.type == QLatin1String("UPDATE")) {
        Logger::info((refreshed ? QStringLiteral("🔔 REAL-TIME REFRESH: Received message update: ")
                                : QStringLiteral("🔔 REAL-TIME: Received message update in conversation: "))
                     + QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
        handleMessageStatusUpdate(record);
    }
}

// The pointer is tested first because m_lifetime is read through it. A run that noted lifetime 4
// sees 5 after dispose() and ends. The counter is not set back by a new start, so an old run stays
// ended even when the service is in use again.
bool MessageService::disposedSince(const QPointer<MessageService>& self, quint64 lifetime)
{
    return !self || self->m_lifetime != lifetime;
}

// Also true after a sign-out, since an empty user compares unequal to any id, and after a change
// to another account without a disposal in between.
bool MessageService::outlived(const QPointer<MessageService>& self, quint64 lifetime, const QString& userId)
{
    return disposedSince(self, lifetime) || self->currentUserId() != userId;
}

// Takes the user and the lifetime together, so that both can later be compared with the state at
// the start of a piece of work.
std::optional<MessageService::AccountRun> MessageService::accountRun() const
{
    const std::optional<QString> userId = currentUserId();
    if (!userId)
        return std::nullopt;
    return AccountRun{*userId, m_lifetime};
}

QCoro::Task<void> MessageService::initialize()
{
    QPointer<MessageService> self(this);
    const std::optional<QString> userId = currentUserId();
    if (!userId) {
        Logger::warning(QStringLiteral("❌ Cannot initialize: No current user"));
        co_return;
    }
    const quint64 lifetime = m_lifetime;
    const QString user = *userId;
    // The same service object can be started again after dispose(), which also disposed of the
    // status manager; this is the counterpart to that.
    m_statusManager->reopen();
    // A start that outlives its account (a sign-out, another sign-in, a
    // disposal meanwhile) ends here and opens nothing.
    const auto ended = [self, lifetime, user]() {
        // Holds copies only and goes through the guarded pointer, so it can be called after the
        // service has been destroyed.
        if (!outlived(self, lifetime, user))
            return false;
        Logger::info(QStringLiteral("🛑 Message service start for %1 ended: the account is no longer signed in").arg(user));
        return true;
    };
    Logger::info(QStringLiteral("🚀 Initializing message service for %1").arg(user));
    // What an earlier run left owed goes out now, not at the next trigger.
    if (m_retryQueue)
        m_retryQueue->processQueue();
    co_await VoiceMessageService::instance().initialize();
    co_await ImageMessageService::instance().initialize();
    Logger::info(QStringLiteral("✅ MessageService: Auto-retry disabled (manual retry only)"));
    // Comes before the next use of a member, since the service may have been destroyed while the
    // two services above were starting.
    if (ended())
        co_return;

    const std::optional<QStringList> conversations = co_await loadConversationsForStart(user, lifetime);
    // No value means the run ended during a retry wait. An empty list is different: the start goes
    // on with it and opens an unfiltered channel.
    if (ended() || !conversations)
        co_return;
    // Before the channel joins: the rows it brings are no installation's
    // starting point.
    try {
        co_await startConversationMarks(user);
    } catch (...) {
        // Logged and passed over: the channel is joined even when the marks could not be started.
        Logger::error(QStringLiteral("❌ SYNC: Could not start the synchronisation marks: %1")
                          .arg(failureText(std::current_exception())));
    }
    if (ended())
        co_return;
    bool joined = false;
    // Held back rather than thrown at once, because the recovery of the user's own messages below
    // must run after a refused join too. It is rethrown afterwards, so that
    // reconnectSubscription() learns of the failure.
    std::exception_ptr joinFailure;
    try {
        joined = co_await joinStartChannel(user, *conversations, lifetime);
    } catch (...) {
        joinFailure = std::current_exception();
    }
    if (ended())
        co_return;
    // Whatever the channel did (joined, no answer, refused), the own
    // messages an earlier run left "sending" are asked about now, beside the
    // rest of the start; after the join, so that a text sent again finds
    // the channel in place.
    recoverOwnMessagesLeftSending(user);
    if (joinFailure)
        std::rethrow_exception(joinFailure);
    if (!joined)
        co_return;

    // Also reached when the join got no answer, as joinStartChannel() returns true for that. After
    // a refused join the exception has already left the method and the timers stay as they were.
    startSubscriptionHeartbeat();
    startStatusReconciliation();

    Logger::info(QStringLiteral("🔄 Performing initial sync for missed messages..."));
    co_await syncMessages();
    Logger::info(QStringLiteral("✅ Initial sync completed - app ready to receive messages"));
}

QCoro::Task<std::optional<QStringList>> MessageService::loadConversationsForStart(QString userId, quint64 lifetime)
{
    QPointer<MessageService> self(this);
    QStringList conversations;
    bool loaded = false;
    try {
        conversations = co_await getUserConversations(userId);
        loaded = true;
        if (conversations.isEmpty())
            Logger::warning(QStringLiteral("⚠️ No conversations found, will monitor for new ones"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ CRITICAL: Failed to load conversations during initialization: %1")
                          .arg(failureText(std::current_exception())));
        Logger::error(QStringLiteral("🔄 Will retry with exponential backoff..."));
    }
    for (int i = 1; !loaded && i <= 3; ++i) {
        // The waits are 2, 4 and 8 seconds (1 shifted left by 1, 2 and 3), so with the first try
        // there are four loads and 14 seconds of waiting at most.
        co_await Clock::current()->sleepFor(std::chrono::seconds(1LL << i));
        if (outlived(self, lifetime, userId))
            co_return std::nullopt;
        try {
            conversations = co_await getUserConversations(userId);
            loaded = true;
            Logger::info(QStringLiteral("✅ Retry %1 succeeded - loaded %2 conversations").arg(i).arg(conversations.size()));
        } catch (...) {
            if (i < 3) {
                Logger::warning(QStringLiteral("⚠️ Retry %1 failed: %2").arg(i).arg(failureText(std::current_exception())));
            } else {
                Logger::error(QStringLiteral("❌ CRITICAL: All retries failed for loading conversations"));
                Logger::error(QStringLiteral("⚠️ App will continue with limited functionality"));
                Logger::error(QStringLiteral("📱 User can still send messages, but real-time receive may not work"));
                // After the last failure an empty list is returned, not "no value", so that the
                // start continues.
                conversations.clear();
            }
        }
    }
    co_return conversations;
}

QCoro::Task<bool> MessageService::joinStartChannel(QString userId, QStringList conversations, quint64 lifetime)
{
    QPointer<MessageService> self(this);
    // A start drops the old channel before it opens the new one, unlike a refresh. Rows that pass
    // in between are left to the synchronisation at the end of initialize().
    releaseChannel();
    openChannel(QStringLiteral("messages_") + userId, conversations, false);
    // Local references, because a refresh may replace both members during the join. They keep this
    // channel alive and let the code below tell whether it is still the current one.
    std::shared_ptr<RealtimeChannel> channel = m_messageChannel;
    std::shared_ptr<int> joins = m_channelJoins;
    const yorv::backend::Result<void> joined = co_await channel->subscribe();
    if (outlived(self, lifetime, userId)) {
        // Disposed while joining: the channel of the ended account goes.
        if (self && self->m_messageChannel == channel)
            self->releaseChannel();
        co_return false;
    }
    // A refusal is thrown to the caller, since waiting would not change the answer. Network
    // failures go on below, where the channel itself keeps trying.
    if (!joined.ok() && !joined.error().isNetwork())
        throw yorv::backend::BackendException(joined.error());
    if (!joined.ok()) {
        // The backend did not answer: the channel keeps joining with the
        // reconnection back-off, and its first join counts as a rejoin.
        Logger::warning(QStringLiteral("⚠️ Real-time join got no answer, retrying with back-off: %1")
                            .arg(joined.error().toString()));
        // A count other than 0 means that a join was already signalled meanwhile; it is left as it
        // stands.
        if (joins && *joins == 0)
            *joins = 1;
    }
    Logger::info(QStringLiteral("✅ Real-time channel active with conversation filtering: %1 conversations").arg(conversations.size()));
    Logger::info(QStringLiteral("✅ Real-time delivery status updates enabled for sent messages"));
    Logger::info(QStringLiteral("🔔 STATUS SUBSCRIPTION: Listening for updates to messages sent by user: %1").arg(userId));
    co_return true;
}

void MessageService::markSubscriptionActive()
{
    m_lastSubscriptionActivity = Clock::current()->now();
    // A received row shows that the channel works, so the next reconnection starts again with the
    // shortest wait.
    m_reconnectAttempts = 0;
}

void MessageService::startSubscriptionHeartbeat()
{
    m_heartbeatTimer.reset();
    // Counts the start as activity, so a new channel gets the full idle allowance before the first
    // tick can find it silent.
    m_lastSubscriptionActivity = Clock::current()->now();
    m_reconnectAttempts = 0;
    Logger::info(QStringLiteral("💓 Starting subscription heartbeat monitoring"));
    // The callback holds a plain this. It depends on the timer being a member that dispose(), and
    // through it the destructor, resets.
    m_heartbeatTimer = Clock::current()->startTimer(std::chrono::milliseconds(kHeartbeatIntervalMs), true,
                                                    [this]() { heartbeatTick(); });
}

QCoro::Task<void> MessageService::heartbeatTick()
{
    QPointer<MessageService> self(this);
    // Milliseconds times 1000 give microseconds: 90 seconds of silence are 90,000,000, logged as
    // 90s by the division below, or as 1 minute in the warning, which drops the remainder. With no
    // activity noted the value is 0 and the channel passes as healthy.
    const qint64 idleMicros = m_lastSubscriptionActivity
                                  ? m_lastSubscriptionActivity->msecsTo(Clock::current()->now()) * 1000
                                  : 0;
    if (idleMicros <= kMaxIdleMicros) {
        Logger::info(QStringLiteral("💚 HEARTBEAT: Subscription healthy (last activity %1s ago)").arg(idleMicros / 1000000));
        co_return;
    }
    Logger::warning(QStringLiteral("⚠️ HEARTBEAT: No subscription activity for %1 minutes").arg(idleMicros / 60000000));
    yorv::backend::SupabaseClient* backend = client();
    if (!backend)
        co_return;
    // A channel on which nobody writes looks just like a dead one, so a small query, one id in one
    // attempt, first checks the connection. Reconnecting gives up the present channel at once,
    // which would gain nothing while offline.
    const MessagingContext::RestCall call1 = [backend]() { return backend->from(QStringLiteral("messages")).select(QStringLiteral("id")).limit(1).execute(); };
    const quint64 lifetime = m_lifetime;
    const MessagingQueryResult test = co_await guarded(
        QStringLiteral("heartbeat_check"),
        call1,
        1, std::chrono::seconds(5));
    if (disposedSince(self, lifetime))
        co_return;
    if (test.ok()) {
        Logger::info(QStringLiteral("🌐 HEARTBEAT: Connection test successful - reconnecting subscription"));
        co_await reconnectSubscription();
    } else {
        Logger::info(QStringLiteral("📵 HEARTBEAT: Offline - will retry when connection restored"));
    }
}

QCoro::Task<void> MessageService::reconnectSubscription()
{
    QPointer<MessageService> self(this);
    const quint64 lifetime = m_lifetime;
    // Raised before the first wait and kept in a local, because a row arriving or a heartbeat
    // starting sets the member back to 0.
    const int attempt = ++m_reconnectAttempts;
    Logger::info(QStringLiteral("🔄 RECONNECT: Attempting reconnection (attempt %1)").arg(attempt));
    bool failed = false;
    QString failure;
    try {
        releaseChannel();
        // Attempt 1 waits 2 seconds, attempt 3 waits 6, and from attempt 5 on the wait stays at
        // 10.
        co_await Clock::current()->sleepFor(std::chrono::seconds(std::min(2 * attempt, 10)));
        // A disposal meanwhile ends the reconnection with the account.
        if (disposedSince(self, lifetime))
            co_return;
        co_await initialize();
        if (disposedSince(self, lifetime))
            co_return;
        Logger::info(QStringLiteral("✅ RECONNECT: Subscription successfully reconnected"));
        m_reconnectAttempts = 0;
    } catch (...) {
        failed = true;
        failure = failureText(std::current_exception());
    }
    // The lifetime is tested before the member is read below, as the service may have gone while
    // initialize() was running.
    if (!failed || disposedSince(self, lifetime))
        co_return;
    Logger::error(QStringLiteral("❌ RECONNECT: Failed to reconnect subscription: %1").arg(failure));
    // Failures 1 to 4 plan another attempt in 30 seconds, to which that attempt adds its own wait:
    // the second comes after 30 + 4 seconds. The fifth plans none, which leaves it to a running
    // heartbeat to begin again.
    if (m_reconnectAttempts < 5)
        reconnectLater(self, lifetime, std::chrono::seconds(30));
}

// Started without being awaited, so it may wake after the service is gone. It therefore takes the
// guarded pointer as a parameter and touches no member directly.
QCoro::Task<void> MessageService::reconnectLater(QPointer<MessageService> self, quint64 lifetime,
                                                 std::chrono::seconds wait)
{
    co_await Clock::current()->sleepFor(wait);
    if (!disposedSince(self, lifetime))
        co_await self->reconnectSubscription();
}

void MessageService::startStatusReconciliation()
{
    m_reconciliationTimer.reset();
    Logger::info(QStringLiteral("🔍 Starting status reconciliation service"));
    m_reconciliationTimer = Clock::current()->startTimer(std::chrono::milliseconds(kReconciliationIntervalMs), true,
                                                         [this]() {
                                                             // Both are started side by side and not awaited, so
                                                             // a slow backend does not hold up the timer. A
                                                             // search still running when the next tick comes is
                                                             // not doubled, because m_findingConversations turns
                                                             // the second one away.
                                                             reconcileMessageStatuses();
                                                             findNewConversations();
                                                         });
}

// Starts a refresh if at least one given id is missing from the channel: with a and b covered, a
// list of b and c leaves c. The ids only trigger the refresh, which loads the full list itself.
// Covered conversations absent from the list cause nothing.
void MessageService::coverConversations(const QStringList& conversations)
{
    // An unfiltered channel covers every conversation already; a refresh
    // on its way will cover what it loads.
    if (!m_messageChannel || m_channelConversations.isEmpty() || m_findingConversations)
        return;
    QStringList uncovered;
    for (const QString& id : conversations)
        if (!m_channelConversations.contains(id))
            uncovered.append(id);
    if (uncovered.isEmpty())
        return;
    Logger::info(QStringLiteral("🆕 New conversation(s) not covered by the realtime channel: %1")
                     .arg(uncovered.join(QStringLiteral(", "))));
    [](QPointer<MessageService> self) -> QCoro::Task<void> {
        // QCoro tasks run at once up to their first suspension, so the flag is set before
        // coverConversations() returns and a second call finds it. The refresh handles failed
        // loads and joins itself, so the flag is cleared after those too.
        self->m_findingConversations = true;
        co_await self->refreshConversationSubscription();
        if (self)
            self->m_findingConversations = false;
    }(QPointer<MessageService>(this));
}

QCoro::Task<void> MessageService::findNewConversations()
{
    QPointer<MessageService> self(this);
    const quint64 lifetime = m_lifetime;
    const std::optional<QString> userId = currentUserId();
    if (!userId || !m_messageChannel || m_channelConversations.isEmpty() || m_findingConversations)
        co_return;
    // Set before the load, so that neither another search nor coverConversations() starts a
    // refresh while the list is on its way.
    m_findingConversations = true;
    QStringList conversations;
    try {
        conversations = co_await getUserConversations(*userId);
    } catch (...) {
        Logger::info(QStringLiteral("❌ Could not look for new conversations: %1").arg(failureText(std::current_exception())));
    }
    if (!self)
        co_return;
    // Must be cleared before coverConversations(), which returns at once while the flag is set. It
    // is also cleared when the account has ended, so that the next one can search. After a failed
    // load the list is empty and nothing is refreshed.
    m_findingConversations = false;
    if (!outlived(self, lifetime, *userId))
        coverConversations(conversations);
}

QCoro::Task<void> MessageService::refreshConversationSubscription()
{
    // Failures to load or join are logged and not passed on, so a caller cannot tell from the
    // return whether the channel was replaced.
    QPointer<MessageService> self(this);
    const quint64 lifetime = m_lifetime;
    const std::optional<QString> userId = currentUserId();
    try {
        if (!userId)
            co_return;
        Logger::info(QStringLiteral("🔄 Refreshing message subscription for new conversations"));
        const QStringList conversations = co_await getUserConversations(*userId);
        // Disposed or signed out meanwhile: no channel for the ended account.
        if (outlived(self, lifetime, *userId))
            co_return;
        // The present channel stays in place here; an empty list would otherwise open one without
        // a conversation filter.
        if (conversations.isEmpty()) {
            Logger::info(QStringLiteral("⚠️ No conversations found during refresh"));
            co_return;
        }
        // The new channel joins before the one it replaces leaves, so that
        // no row falls between the two; a row both bring is taken once.
        HeldChannel previous = takeChannel();
        // The time in milliseconds sets the name apart from that of the channel being replaced, as
        // both exist until the new one has joined.
        openChannel(QStringLiteral("messages_%1_%2").arg(*userId).arg(QDateTime::currentMSecsSinceEpoch()), conversations,
                    true);
        std::shared_ptr<RealtimeChannel> channel = m_messageChannel;
        const yorv::backend::Result<void> joined = co_await channel->subscribe();
        if (outlived(self, lifetime, *userId)) {
            if (self) {
                // dispose() releases only the channel held in the member, so the one kept in this
                // local has to be left here. The new channel goes only if it is still the current
                // one; a later start may have put its own in place.
                self->unsubscribeLater(previous.channel);
                if (self->m_messageChannel == channel)
                    self->releaseChannel();
            }
            co_return;
        }
        if (!joined.ok()) {
            // The channel that worked stays, unless a later refresh replaced both.
            if (m_messageChannel == channel) {
                // Released first, because restoreChannel() would overwrite the member and the
                // failed channel would never be told to leave.
                releaseChannel();
                restoreChannel(std::move(previous));
            } else {
                unsubscribeLater(previous.channel);
            }
            // Caught by the handler below, which logs it and returns, so no catch-up follows a
            // failed refresh.
            throw std::runtime_error(joined.error().toString().toStdString());
        }
        // A channel that stayed joined until its successor joined, over the
        // same conversations, let no row pass: nothing to catch up then.
        const bool gapless = previous.channel && previous.channel->isJoined()
                             && coversAll(previous.conversations, conversations);
        // Follows the calculation of gapless, which asks whether the old channel is still joined;
        // leaving would change that answer.
        unsubscribeLater(previous.channel);
        Logger::info(QStringLiteral("✅ Message subscription refreshed with %1 conversations").arg(conversations.size()));
        Logger::info(QStringLiteral("✅ Real-time delivery status updates enabled for sent messages"));
        Logger::info(QStringLiteral("🔔 STATUS SUBSCRIPTION: Listening for updates to messages sent by user: %1").arg(*userId));
        // If the old channel covered a, b and c, a new list of a and b is gapless. With a, b and d
        // it is not, since rows in d may have been missed. Without a previous channel the catch-up
        // runs as well.
        if (gapless)
            co_return;
    } catch (...) {
        Logger::info(QStringLiteral("❌ Error refreshing message subscription: %1").arg(failureText(std::current_exception())));
        co_return;
    }
    // Rows that arrived while the channels changed, or in conversations the
    // old channel did not cover, are caught up without holding up the caller
    // (a send waits for its refresh).
    UnhandledErrors::launch(syncAfterResubscription());
}

QCoro::Task<void> MessageService::syncAfterResubscription()
{
    // Requests that come during a run only leave a mark: three of them during the first pass lead
    // to one more pass, not three.
    if (m_resubscriptionSyncRunning) {
        m_resubscriptionSyncAgain = true;
        co_return;
    }
    QPointer<MessageService> self(this);
    const quint64 lifetime = m_lifetime;
    m_resubscriptionSyncRunning = true;
    do {
        // Cleared before the pass, not after it, so that a request made while it runs is still
        // seen by the loop condition.
        m_resubscriptionSyncAgain = false;
        co_await syncMessages();
    } while (self && !disposedSince(self, lifetime) && m_resubscriptionSyncAgain);
    // Also cleared after a disposal, as a set flag would turn away the catch-ups of the next
    // account.
    if (self)
        m_resubscriptionSyncRunning = false;
}

QCoro::Task<void> MessageService::quickRefreshSubscription()
{
    QPointer<MessageService> self(this);
    try {
        Logger::info(QStringLiteral("⚡ QUICK REFRESH: Refreshing subscription for immediate status sync"));
        co_await refreshConversationSubscription();
        if (!self)
            co_return;
        // The refresh deals with its own failed load or join, so the statuses are reconciled even
        // when no new channel came about.
        co_await reconcileMessageStatuses();
        Logger::info(QStringLiteral("✅ QUICK REFRESH: Subscription refreshed and statuses synced"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ QUICK REFRESH: Failed: %1").arg(failureText(std::current_exception())));
    }
}

// Ends the current run but not the object: initialize() can start it again. The destructor calls
// it too, so it has to bear being run twice.
void MessageService::dispose()
{
    // Raised first, so that a coroutine suspended at this moment finds its run ended when it
    // resumes, whatever is reset below.
    ++m_lifetime;
    releaseChannel();
    m_heartbeatTimer.reset();
    m_reconciliationTimer.reset();
    m_processedMessageIds.clear();
    m_statusManager->dispose();
    Logger::info(QStringLiteral("🧹 Message service disposed"));
}

void MessageService::debugStatus() const
{
    Logger::info(QStringLiteral("🔍 Message Service Debug:"));
    Logger::info(QStringLiteral("  User: ") + currentUserId().value_or(QStringLiteral("None")));
    Logger::info(QStringLiteral("  Channel: ") + (m_messageChannel ? QStringLiteral("Active") : QStringLiteral("Inactive")));
    Logger::info(QStringLiteral("  Processed messages: %1").arg(m_processedMessageIds.size()));
}

QCoro::Task<void> MessageService::processStatusRetryQueueImmediately()
{
    // The local reference keeps the queue alive across the await. No member is used after that, so
    // the service may be destroyed meanwhile.
    std::shared_ptr<StatusRetryQueueService> queue = m_retryQueue;
    try {
        // Thrown to reach the handler below, so a missing queue is logged like a failed run and
        // does not reach the caller.
        if (!queue)
            throw std::runtime_error("status retry queue service not available");
        co_await queue->processQueueOnNetworkReconnect();
        Logger::info(QStringLiteral("✅ Status retry queue processed on network reconnect"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to process status retry queue on reconnect: %1")
                          .arg(failureText(std::current_exception())));
    }
}

QCoro::Task<void> MessageService::updateMessageStatusDirect(QString messageId, QString status)
{
    (void)co_await m_statusManager->updateMessageStatus(messageId, status, StatusUpdateSource::reconciliation, true);
}

// Passes on the status manager's task without being a coroutine itself, so nothing of this method
// has to stay alive while the caller waits.
QCoro::Task<bool> MessageService::markConversationAsRead(QString conversationId)
{
    return m_statusManager->markConversationAsRead(std::move(conversationId));
}
