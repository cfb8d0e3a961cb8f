/*
 * Keeps one realtime channel joined and hands its row changes and broadcasts to callbacks.
 * subscribe() connects the socket and runs join(), which sends phx_join and waits on a PendingJoin
 * that the message handlers settle through finishPendingJoin(). m_wanted records the wish to be
 * joined and outlasts a dropped socket: handleSocketOpened() and scheduleRejoin() join again while
 * it is set. Bindings and options are read when the join payload is built, so they belong before
 * subscribe(). The coroutines can outlive the channel and test a QPointer after a wait before they
 * touch its members.
 */
#include "backend/realtime/realtime_channel.h"

#include "backend/auth/auth_client.h"
#include "backend/core/client_context.h"
#include "backend/core/completion.h"
#include "backend/realtime/pending_reply.h"
#include "backend/realtime/realtime_client.h"

#include <QJsonArray>
#include <QTimer>

#include <limits>

namespace yorv::backend {

namespace {

// A binding id: a JSON number that is a whole 64-bit value (1.5 or 1e300
// would otherwise read as 0 and match a binding of id 0).
bool isWholeNumber(const QJsonValue& value)
{
    // toInteger() hands back its default for anything that is not whole, so the smallest 64-bit
    // value serves as the marker and is itself not accepted as an id.
    constexpr qint64 kNotWhole = std::numeric_limits<qint64>::min();
    return value.isDouble() && value.toInteger(kNotWhole) != kNotWhole;
}

BackendError makeError(const QString& code, const QString& message)
{
    return BackendError{0, code, message, {}, {}, {}};
}

} // namespace

// One join attempt, shared by join(), a waiting subscribe() and the message handlers. result must
// be set before completion fires, because waiters read it when they resume. replied lets join()
// tell the server's verdict from an end that came from elsewhere, such as a closed socket.
struct RealtimeChannel::PendingJoin {
    detail::Completion completion;
    Result<void> result;
    bool replied = false;
    // The feed's system message may come before the join reply.
    std::optional<Result<void>> feed;
};

RealtimeChannel::RealtimeChannel(QPointer<RealtimeClient> client, QString topic)
    : m_client(std::move(client)), m_topic(std::move(topic))
{
}

RealtimeChannel::~RealtimeChannel() = default;

RealtimeChannel& RealtimeChannel::onPostgresChanges(PostgresChangesBinding binding, PostgresChangesCallback callback)
{
    // The order counts: handleJoinReply() pairs the server's echo with m_bindings by position. A
    // binding added after the join has no serverId and receives nothing until the next join.
    m_bindings.append(Binding{std::move(binding), std::move(callback), std::nullopt});
    return *this;
}

RealtimeChannel& RealtimeChannel::onBroadcast(QString event, BroadcastCallback callback)
{
    // A listener with an empty event name receives each broadcast, whatever its event.
    m_listeners.append(Listener{std::move(event), std::move(callback)});
    return *this;
}

RealtimeChannel& RealtimeChannel::setPrivate(bool isPrivate)
{
    // Like the two broadcast options below, this only changes what the next join sends; a channel
    // already joined keeps its settings.
    m_private = isPrivate;
    return *this;
}

RealtimeChannel& RealtimeChannel::setBroadcastSelf(bool receiveOwn)
{
    m_broadcastSelf = receiveOwn;
    return *this;
}

RealtimeChannel& RealtimeChannel::setBroadcastAck(bool ack)
{
    m_broadcastAck = ack;
    return *this;
}

QJsonObject RealtimeChannel::joinPayload(const QString& accessToken) const
{
    QJsonArray changes;
    for (const Binding& binding : m_bindings)
        changes.append(binding.binding.toJson());
    const QJsonObject config{
        {QStringLiteral("broadcast"), QJsonObject{{QStringLiteral("ack"), m_broadcastAck},
                                                  {QStringLiteral("self"), m_broadcastSelf}}},
        {QStringLiteral("presence"), QJsonObject{{QStringLiteral("key"), QString()}}},
        {QStringLiteral("postgres_changes"), changes},
        {QStringLiteral("private"), m_private}};
    QJsonObject payload{{QStringLiteral("config"), config}};
    // Without a token the key is left out, not sent as an empty text.
    if (!accessToken.isEmpty())
        payload.insert(QStringLiteral("access_token"), accessToken);
    return payload;
}

void RealtimeChannel::setState(ChannelState state)
{
    // Setting the same state again emits nothing. m_state changes before the signal, so a slot
    // that asks for the state sees the new one.
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

void RealtimeChannel::finishPendingJoin(Result<void> result)
{
    // Does nothing when no join is in flight, so callers need not check. The pointer is moved out
    // before finish() emits: whoever runs from that signal finds no pending join and cannot settle
    // this one twice, while the local keeps it alive.
    if (!m_pendingJoin)
        return;
    auto pending = std::move(m_pendingJoin);
    pending->result = std::move(result);
    pending->completion.finish();
}

QCoro::Task<Result<void>> RealtimeChannel::subscribe()
{
    QPointer<RealtimeClient> client = m_client;
    if (!client)
        co_return makeError(QStringLiteral("network"), QStringLiteral("realtime client gone"));
    // A second subscribe() on a joined channel succeeds without sending anything.
    if (m_wanted && m_state == ChannelState::Joined)
        co_return Result<void>{};
    QPointer<RealtimeChannel> self(this);
    // Set before connect(), because handleSocketOpened() passes over a channel whose m_wanted is
    // false.
    m_wanted = true;
    m_rejoinAttempt = 0;
    const auto connected = co_await client->connect();
    if (!self)
        co_return makeError(QStringLiteral("network"), QStringLiteral("channel gone"));
    if (!connected.ok()) {
        // No answer is not a refusal: the client keeps reconnecting with its
        // back-off and the channel joins when the socket opens, as after a drop.
        setState(ChannelState::Errored);
        co_return connected.error();
    }
    // The socket's open handler may already have started the join.
    if (m_state == ChannelState::Joining && m_pendingJoin) {
        // The copy is needed because finishPendingJoin() empties m_pendingJoin before this wait
        // ends. The wait has no limit of its own; the join() that owns the attempt applies the
        // time-outs.
        auto pending = m_pendingJoin;
        co_await detail::Completion::wait(&pending->completion, std::chrono::milliseconds(-1));
        if (!self)
            co_return Result<void>(pending->result);
        // isNetwork() covers "network" and "timeout" at status 0, which leave the wish standing;
        // "join_refused" or "binding_mismatch" ends it.
        if (!pending->result.ok() && !pending->result.error().isNetwork())
            m_wanted = false;
        co_return Result<void>(pending->result);
    }
    // The open handler's join may even have finished while connect() was awaited; a second
    // phx_join would only disturb it.
    if (m_state == ChannelState::Joined)
        co_return Result<void>{};
    auto result = co_await join(true);
    // Only the server's refusal ends the wish to be joined.
    if (self && !result.ok() && !result.error().isNetwork())
        m_wanted = false;
    co_return result;
}

// Sends one phx_join and waits first for its reply, then, if there are bindings, for the feed's
// confirmation. first is true from subscribe(), which reports a failure to its caller;
// startRejoin() passes false, and a failure then schedules the next attempt.
QCoro::Task<Result<void>> RealtimeChannel::join(bool first)
{
    QPointer<RealtimeChannel> self(this);
    QPointer<RealtimeClient> client = m_client;
    if (!client)
        co_return makeError(QStringLiteral("network"), QStringLiteral("realtime client gone"));
    auto context = client->context();

    // handleSystem() sets the flag when the server reports an expired token. It is cleared before
    // the wait, so one report costs one refresh. The refresh result is ignored: the join goes
    // ahead with whatever token the client then holds.
    if (m_refreshBeforeJoin && context->auth && context->auth->isSignedIn()) {
        m_refreshBeforeJoin = false;
        (void)co_await context->auth->refreshSession();
        if (!self || !client)
            co_return makeError(QStringLiteral("network"), QStringLiteral("channel gone"));
    }

    auto pendingJoin = std::make_shared<PendingJoin>();
    // An older attempt has to end before its place is taken, or its waiters would not learn of it.
    // The "network" code keeps its subscribe() from clearing m_wanted.
    finishPendingJoin(makeError(QStringLiteral("network"), QStringLiteral("join superseded")));
    m_pendingJoin = pendingJoin;
    // The ids belong to one join. Until the new reply assigns fresh ones, handleMessage() skips
    // these bindings, so a change cannot match an outdated id.
    for (Binding& binding : m_bindings)
        binding.serverId.reset();
    // The join frame carries this ref as both ref and join_ref. Later frames repeat it as
    // join_ref, and handleMessage() uses it to spot a close meant for an older join.
    m_joinRef = client->makeRef();
    setState(ChannelState::Joining);
    const QString joinToken = client->currentAccessToken();
    const PhoenixMessage message{m_topic, phoenix::kJoin, joinPayload(joinToken), m_joinRef, m_joinRef};
    auto reply = client->request(message);
    if (reply) {
        // Bindings get their ids before the first change can be read.
        reply->onReply = [weakSelf = QPointer<RealtimeChannel>(this),
                          weakPending = std::weak_ptr<PendingJoin>(pendingJoin)](const QJsonObject& payload) {
            // The comparison drops a late reply to a superseded join, which would otherwise settle
            // the newer one.
            const auto pending = weakPending.lock();
            if (weakSelf && pending && weakSelf->m_pendingJoin == pending)
                weakSelf->handleJoinReply(payload);
        };
    }
    const auto timeout = client->replyTimeout();
    bool answered = false;
    if (reply)
        answered = co_await detail::Completion::wait(&reply->completion, timeout);
    if (!self)
        co_return makeError(QStringLiteral("network"), QStringLiteral("channel gone"));
    // Superseded, left or cut off by a closed socket before the reply.
    if (pendingJoin->completion.isDone() && !pendingJoin->replied)
        co_return Result<void>(pendingJoin->result);

    // Only a wait that ran out, with a reply object but no answer, is reported as a time-out. No
    // reply object, or a wait that ended with an empty payload, is reported as a closed socket.
    if (!reply || !answered || reply->payload.isEmpty()) {
        const BackendError error = !reply || answered
                                       ? makeError(QStringLiteral("network"), QStringLiteral("socket closed before the join reply"))
                                       : BackendError::timeout(QStringLiteral("no join reply for %1").arg(m_topic));
        finishPendingJoin(error);
        // A state that a handler set during the wait, such as Closed, is kept.
        if (m_state == ChannelState::Joining)
            setState(ChannelState::Errored);
        emit channelError(error);
        if (!first)
            scheduleRejoin();
        co_return error;
    }

    // Already done after a refusal, without bindings, or when the feed's message came before the
    // reply. Otherwise the reply has only set the state to Joined, and a second wait of the same
    // length begins.
    if (!pendingJoin->completion.isDone()) {
        // Row changes flow only after the server confirms the feed.
        const bool confirmed = co_await detail::Completion::wait(&pendingJoin->completion, timeout);
        if (!self)
            co_return makeError(QStringLiteral("network"), QStringLiteral("channel gone"));
        // If a newer join has taken the place, finishing here would settle the wrong attempt.
        if (!confirmed && m_pendingJoin == pendingJoin)
            finishPendingJoin(BackendError::timeout(QStringLiteral("row-change feed not confirmed for %1").arg(m_topic)));
    }
    // Read through the local pointer, since finishPendingJoin() has emptied m_pendingJoin.
    const Result<void> result = pendingJoin->result;
    if (result.ok()) {
        // The next drop starts again with the first back-off step.
        m_rejoinAttempt = 0;
        // A refresh during the join: the channel still holds the older token.
        if (client && client->currentAccessToken() != joinToken)
            pushAccessToken(client->currentAccessToken());
        context->log(LogLevel::Info, QStringLiteral("realtime channel %1 joined").arg(m_topic));
        emit subscribed();
    } else {
        // The reply may have set Joined before the feed failed. Joined has to become Errored as
        // well, because the rejoin timer passes over a channel that counts as joined.
        if (m_state == ChannelState::Joined || m_state == ChannelState::Joining)
            setState(ChannelState::Errored);
        context->log(LogLevel::Warning, QStringLiteral("realtime channel %1 not joined: %2")
                                            .arg(m_topic, result.error().toString()));
        emit channelError(result.error());
        // unsubscribe() may have cleared m_wanted during the wait.
        if (!first && m_wanted)
            scheduleRejoin();
    }
    co_return result;
}

void RealtimeChannel::handleJoinReply(const QJsonObject& payload)
{
    // Set before any result below, so that join() goes on to its own error handling instead of
    // treating the attempt as cut off.
    if (m_pendingJoin)
        m_pendingJoin->replied = true;
    const QString status = payload.value(QStringLiteral("status")).toString();
    const QJsonObject response = payload.value(QStringLiteral("response")).toObject();
    if (status != QLatin1String("ok")) {
        QString reason = response.value(QStringLiteral("reason")).toString();
        if (reason.isEmpty())
            reason = QStringLiteral("join refused");
        setState(ChannelState::Errored);
        finishPendingJoin(makeError(QStringLiteral("join_refused"), reason));
        return;
    }
    const QJsonArray echoed = response.value(QStringLiteral("postgres_changes")).toArray();
    // Each binding needs exactly one echoed entry: two bindings and one entry fail the join, as
    // there would be no telling which binding lacks its id.
    if (echoed.size() != m_bindings.size()) {
        setState(ChannelState::Errored);
        finishPendingJoin(makeError(QStringLiteral("binding_mismatch"),
                                       QStringLiteral("mismatch between server and client bindings for postgres changes")));
        return;
    }
    for (qsizetype i = 0; i < echoed.size(); ++i) {
        const QJsonObject entry = echoed.at(i).toObject();
        const QJsonValue id = entry.value(QStringLiteral("id"));
        // Entry i must describe binding i and carry a whole id; with a wrong pairing, changes
        // would reach another binding's callback.
        if (!m_bindings[i].binding.matches(entry) || !isWholeNumber(id)) {
            setState(ChannelState::Errored);
            finishPendingJoin(makeError(QStringLiteral("binding_mismatch"),
                                           QStringLiteral("mismatch between server and client bindings for postgres changes")));
            return;
        }
        m_bindings[i].serverId = id.toInteger();
    }
    // With bindings the state is Joined before the feed is confirmed: sendBroadcast() is accepted
    // from here on, while subscribe() still waits.
    setState(ChannelState::Joined);
    // Without bindings there is no feed to wait for. With them, a result that handleSystem()
    // stored early settles the join now; otherwise it stays pending until that message arrives.
    if (m_bindings.isEmpty())
        finishPendingJoin(Result<void>{});
    else if (m_pendingJoin && m_pendingJoin->feed)
        finishPendingJoin(*m_pendingJoin->feed);
}

void RealtimeChannel::handleSystem(const QJsonObject& payload)
{
    const QString extension = payload.value(QStringLiteral("extension")).toString();
    const QString status = payload.value(QStringLiteral("status")).toString();
    const QString text = payload.value(QStringLiteral("message")).toString();
    if (extension == phoenix::kPostgresChanges) {
        const Result<void> feed = status == QLatin1String("ok")
                                      ? Result<void>{}
                                      : Result<void>(makeError(QStringLiteral("postgres_changes_error"), text));
        // Timing decides. Before the join reply the result is stored in feed, between reply and
        // confirmation it settles the join, and later on a failure is emitted as channelError
        // while a success needs no action.
        if (m_pendingJoin && !m_pendingJoin->replied) {
            // A binding's error outweighs another binding's success.
            if (!m_pendingJoin->feed || m_pendingJoin->feed->ok())
                m_pendingJoin->feed = feed;
        }
        else if (m_pendingJoin)
            finishPendingJoin(feed);
        else if (!feed.ok())
            emit channelError(feed.error());
        return;
    }
    // Any other status from another extension is ignored.
    if (status == QLatin1String("error")) {
        // A phx_close follows; an expired token is renewed before rejoining.
        if (text.contains(QLatin1String("expired"), Qt::CaseInsensitive))
            m_refreshBeforeJoin = true;
        const BackendError error = makeError(QStringLiteral("channel_error"), text);
        if (m_pendingJoin)
            finishPendingJoin(error);
        emit channelError(error);
    }
}

void RealtimeChannel::handleMessage(const PhoenixMessage& message)
{
    if (message.event == phoenix::kPostgresChanges) {
        // ids names the bindings a change is meant for. With ids [5,7] and bindings holding 5 and
        // 6, only the first is called; the break keeps a repeated id from calling it twice.
        const QJsonArray ids = message.payload.value(QStringLiteral("ids")).toArray();
        PostgresChangeEvent change;
        if (!PostgresChangeEvent::fromData(message.payload.value(QStringLiteral("data")).toObject(), change))
            return;
        // The callbacks are copied before the first one runs, because a callback may add a binding
        // and so move the storage of m_bindings under the loop.
        QList<PostgresChangesCallback> callbacks;
        for (const Binding& binding : m_bindings) {
            if (!binding.serverId)
                continue;
            for (const QJsonValue& id : ids) {
                if (isWholeNumber(id) && id.toInteger() == *binding.serverId) {
                    callbacks.append(binding.callback);
                    break;
                }
            }
        }
        for (const auto& callback : callbacks) {
            if (callback)
                callback(change);
        }
        return;
    }
    if (message.event == phoenix::kBroadcast) {
        // The frame's own event is "broadcast"; the name the sender chose and its data sit one
        // level down in the payload.
        const QString event = message.payload.value(QStringLiteral("event")).toString();
        const QJsonObject inner = message.payload.value(QStringLiteral("payload")).toObject();
        // Copied for the same reason as above: a callback may call onBroadcast() and change
        // m_listeners.
        QList<BroadcastCallback> callbacks;
        for (const Listener& listener : m_listeners) {
            if (listener.event.isEmpty() || listener.event == event)
                callbacks.append(listener.callback);
        }
        for (const auto& callback : callbacks) {
            if (callback)
                callback(event, inner);
        }
        return;
    }
    if (message.event == phoenix::kSystem) {
        handleSystem(message.payload);
        return;
    }
    // A frame without a ref counts as meant for the current join. With m_joinRef "5", a close with
    // ref "3" is dropped and the channel stays as it is.
    if (message.event == phoenix::kClose || message.event == phoenix::kError) {
        // A close answering an older join is stale.
        if (message.ref && !m_joinRef.isEmpty() && *message.ref != m_joinRef)
            return;
        // After unsubscribe() the server's close is expected and must not lead to a rejoin.
        if (m_state == ChannelState::Leaving || m_state == ChannelState::Closed)
            return;
        setState(message.event == phoenix::kClose ? ChannelState::Closed : ChannelState::Errored);
        finishPendingJoin(makeError(QStringLiteral("channel_closed"), QStringLiteral("channel closed by the server")));
        emit closedByServer();
        // Comes to nothing when m_wanted is false.
        scheduleRejoin();
    }
}

void RealtimeChannel::handleSocketOpened()
{
    // Joining is passed over so that this handler and subscribe() do not both send a phx_join.
    if (!m_wanted || m_state == ChannelState::Joining || m_state == ChannelState::Joined)
        return;
    startRejoin();
}

void RealtimeChannel::handleSocketClosed()
{
    // The "network" code leaves m_wanted set in subscribe(). No rejoin is scheduled here, since
    // handleSocketOpened() starts one when the socket is back.
    finishPendingJoin(makeError(QStringLiteral("network"), QStringLiteral("realtime socket closed")));
    // While Leaving, unsubscribe() sets the final state itself.
    if (m_state != ChannelState::Leaving)
        setState(ChannelState::Closed);
}

void RealtimeChannel::startRejoin()
{
    QPointer<RealtimeClient> client = m_client;
    if (!client || !m_wanted)
        return;
    // Nothing can be sent without a socket. The channel asks for one and leaves the join to
    // handleSocketOpened(), which calls this method again.
    if (!client->isConnected()) {
        client->ensureConnected();
        return;
    }
    (void)join(false);
}

void RealtimeChannel::scheduleRejoin()
{
    QPointer<RealtimeClient> client = m_client;
    // One timer at a time: several failures in a row during one delay lead to a single rejoin.
    if (!m_wanted || m_rejoinScheduled || !client)
        return;
    m_rejoinScheduled = true;
    // The count is passed before it is raised, so the first failure asks for backoffDelay(0) and
    // the next for backoffDelay(1), until a successful join or a new subscribe() resets it.
    const auto delay = client->backoffDelay(m_rejoinAttempt++);
    // With this as context object, the timer dies with the channel. The flag is cleared first so
    // that a failed rejoin can schedule the next one, and the state is tested again because
    // subscribe() may have joined during the delay.
    QTimer::singleShot(delay, this, [this] {
        m_rejoinScheduled = false;
        if (m_wanted && m_state != ChannelState::Joining && m_state != ChannelState::Joined)
            startRejoin();
    });
}

void RealtimeChannel::pushAccessToken(const QString& token)
{
    QPointer<RealtimeClient> client = m_client;
    // Before Joined there is nothing to update: the token travels in the join payload, and join()
    // pushes a newer one once it has succeeded.
    if (!client || m_state != ChannelState::Joined || token.isEmpty())
        return;
    client->sendMessage(PhoenixMessage{m_topic, phoenix::kAccessToken,
                                       QJsonObject{{QStringLiteral("access_token"), token}}, client->makeRef(),
                                       m_joinRef});
}

QCoro::Task<Result<void>> RealtimeChannel::sendBroadcast(QString event, QJsonObject payload)
{
    QPointer<RealtimeClient> client = m_client;
    // Broadcasts are not queued; one sent while the channel is rejoining fails at once and is left
    // to the caller to repeat.
    if (!client || m_state != ChannelState::Joined)
        co_return makeError(QStringLiteral("not_joined"), QStringLiteral("channel %1 is not joined").arg(m_topic));
    const PhoenixMessage message{m_topic, phoenix::kBroadcast,
                                 QJsonObject{{QStringLiteral("type"), QStringLiteral("broadcast")},
                                             {QStringLiteral("event"), event},
                                             {QStringLiteral("payload"), payload}},
                                 client->makeRef(), m_joinRef};
    // Without acknowledgements, success means only that the client took the frame, not that the
    // server accepted it.
    if (!m_broadcastAck) {
        if (!client->sendMessage(message))
            co_return makeError(QStringLiteral("network"), QStringLiteral("realtime socket closed"));
        co_return Result<void>{};
    }
    QPointer<RealtimeChannel> self(this);
    auto reply = client->request(message);
    if (!reply)
        co_return makeError(QStringLiteral("network"), QStringLiteral("realtime socket closed"));
    const bool answered = co_await detail::Completion::wait(&reply->completion, client->replyTimeout());
    if (!answered)
        co_return BackendError::timeout(QStringLiteral("no broadcast acknowledgement"));
    // A reply without a status counts as refused too; the message is then whatever "error" holds,
    // or empty.
    if (reply->payload.value(QStringLiteral("status")).toString() != QLatin1String("ok"))
        co_return makeError(QStringLiteral("broadcast_refused"),
                               reply->payload.value(QStringLiteral("response")).toObject().value(QStringLiteral("error")).toString());
    co_return Result<void>{};
}

QCoro::Task<Result<void>> RealtimeChannel::unsubscribe()
{
    QPointer<RealtimeChannel> self(this);
    QPointer<RealtimeClient> client = m_client;
    // Cleared before anything is emitted, so neither a slot reacting to the signals below nor a
    // rejoin timer already running joins again.
    m_wanted = false;
    finishPendingJoin(makeError(QStringLiteral("left"), QStringLiteral("channel left")));
    // The registry's hold keeps this channel alive while leaving.
    auto keep = client ? client->take(this) : nullptr;
    // A channel that is neither joined nor joining has nothing to leave on the server, so it
    // closes without sending a frame.
    if (!client || (m_state != ChannelState::Joined && m_state != ChannelState::Joining)) {
        setState(ChannelState::Closed);
        co_return Result<void>{};
    }
    // In this state handleMessage() ignores the server's close and handleSocketClosed() leaves the
    // state alone.
    setState(ChannelState::Leaving);
    auto reply = client->request(PhoenixMessage{m_topic, phoenix::kLeave, {}, client->makeRef(), m_joinRef});
    bool answered = false;
    if (reply)
        answered = co_await detail::Completion::wait(&reply->completion, client->replyTimeout());
    if (self)
        setState(ChannelState::Closed);
    // The channel is closed locally either way. Only a wait that ran out is reported; when no
    // reply object was made, leaving counts as done.
    if (!answered && reply)
        co_return BackendError::timeout(QStringLiteral("no leave reply"));
    co_return Result<void>{};
}

} // namespace yorv::backend
