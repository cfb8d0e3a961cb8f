/*
 * Serves realtime channels over WebSockets, and broadcasts that arrive by HTTP. Frames enter
 * through onText, which hands them to the join, leave, token or broadcast step; row changes enter
 * through publish. Both kinds of delivery walk m_connections, the map of open sockets and their
 * joined channels, and write through send. A socket leaves that map on a later loop turn, so
 * references into it hold while a frame or change is handled, whereas channels are erased at once.
 * A repeating timer ends idle sockets and channels whose token has run out.
 */
#include "realtime/realtime_hub.h"

#include "common/memory_release.h"
#include "common/time_text.h"
#include "store/store.h"
#include "store/table_catalog.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <QWebSocket>

namespace yorv::local {

namespace {

QString s(const char* text) { return QString::fromUtf8(text); }

const QString kPrefix = QStringLiteral("realtime:");

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// "realtime:room" gives "room", and text without the prefix comes back unchanged, so the HTTP call
// accepts topics in either form.
QString channelName(const QString& topic)
{
    return topic.startsWith(kPrefix) ? topic.mid(kPrefix.size()) : topic;
}

qint64 bindingId(const QJsonObject& params)
{
    // Equal parameters give equal ids, as the hosted server's hash does.
    const QByteArray text = QJsonDocument(params).toJson(QJsonDocument::Compact);
    // The mask keeps the low 27 bits, which makes the id non-negative and exact as a JSON number.
    // Different parameters can still share an id. The order of keys in the client's frame does not
    // matter, because QJsonObject keeps its keys sorted.
    return static_cast<qint64>(qHash(text, 0x5eed) & 0x7ffffff);
}

// What a binding holds, counted as the text it was sent as.
qint64 bindingCost(const QJsonObject& params)
{
    // The fixed part gives even an empty binding a cost, so a flood of them meets the limit too.
    // With event "*", schema "public" and table "messages" the cost is the overhead plus 1 + 6 + 8
    // = 15. Lengths are QString units, not UTF-8 bytes.
    qint64 bytes = RealtimeHub::kBindingOverheadBytes;
    for (const char* key : {"event", "schema", "table", "filter"})
        bytes += params.value(QLatin1String(key)).toString().size();
    return bytes;
}

QString tokenProblem(const JwtCheck& check)
{
    switch (check.status) {
    case JwtStatus::Expired:
        return QStringLiteral("InvalidJWTToken: Token has expired %1 seconds ago").arg(check.expiredSecondsAgo);
    case JwtStatus::BadSignature:
        return s("JwtSignatureError: Failed to validate JWT signature");
    case JwtStatus::MissingClaims:
        return s("InvalidJWTToken: Fields `role` and `exp` are required in JWT");
    default:
        return s("MalformedJWT: The token provided is not a valid JWT");
    }
}

} // namespace

RealtimeHub::RealtimeHub(Store& store, const RequestAuth& auth, QObject* parent)
    : QObject(parent), m_store(store), m_auth(auth)
{
    // Four passes a second, so an expired channel is normally closed within about a quarter of a
    // second.
    m_sweep.setInterval(250);
    connect(&m_sweep, &QTimer::timeout, this, &RealtimeHub::sweep);
    m_sweep.start();
}

RealtimeHub::~RealtimeHub()
{
    for (auto& [socket, conn] : m_connections) {
        // Signals are cut first, because abort() can emit disconnected, and onClosed would then
        // work on a hub that is being destroyed. The sockets have no parent, so the hub deletes
        // them itself.
        socket->disconnect(this);
        socket->abort();
        delete socket;
    }
}

void RealtimeHub::addConnection(std::unique_ptr<QWebSocket> owned)
{
    // From here the hub owns the socket through the raw pointer that is also the map's key.
    // Clearing the parent keeps another object from deleting it as well.
    QWebSocket* socket = owned.release();
    socket->setParent(nullptr);
    // A message may be split over many frames, so a frame limit alone would not bound the
    // assembled text.
    socket->setMaxAllowedIncomingMessageSize(kMaxFrameBytes);
    socket->setMaxAllowedIncomingFrameSize(kMaxFrameBytes);
    auto conn = std::make_unique<Connection>();
    conn->socket = socket;
    conn->openedMs = nowMs();
    conn->lastSeenMs = conn->openedMs;
    // Kept unverified; a join that brings no usable token of its own falls back to it and checks
    // it then.
    conn->connectToken = QUrlQuery(socket->requestUrl()).queryItemValue(s("apikey"), QUrl::FullyDecoded).toUtf8();
    // Stored before the signals are connected, so the handlers find the entry. They capture the
    // socket pointer and look the connection up on each call instead of holding a reference to it.
    m_connections.emplace(socket, std::move(conn));
    connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) { onText(socket, text); });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray&) {
        const auto it = m_connections.find(socket);
        if (it != m_connections.end())
            it->second->lastSeenMs = nowMs();
        reply(socket, s("phoenix"), QJsonValue::Null, s("error"),
              QJsonObject{{s("reason"), s("binary frames are not supported (vsn 1.0.0)")}});
    });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { onClosed(socket); });
}

void RealtimeHub::onClosed(QWebSocket* socket)
{
    // Stops further frames from a closed socket and keeps a second disconnected signal from
    // queueing the removal twice.
    socket->disconnect(this);
    // Removed on the next loop turn, so no loop over the connections ever
    // sees its map change under it.
    QMetaObject::invokeMethod(
        this,
        [this, socket] {
            // Looked up again because this runs later. With the hub as context object, Qt drops
            // the queued call if the hub is destroyed first.
            const auto it = m_connections.find(socket);
            if (it == m_connections.end())
                return;
            m_connections.erase(it);
            socket->deleteLater();
            releaseFreedMemorySoon();
        },
        Qt::QueuedConnection);
}

void RealtimeHub::send(QWebSocket* socket, const QString& topic, const QString& event, const QJsonValue& payload,
                       const QJsonValue& ref)
{
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    // A client that does not read would make the server buffer without end, so its socket is
    // dropped. The test comes before the new frame is added, so the buffer may pass the limit by
    // one frame. Callers in a loop over the connections may go on, as the map entry is removed
    // later.
    if (socket->bytesToWrite() > kMaxUnsentBytes) {
        socket->abort();
        return;
    }
    const QJsonObject frame{{s("topic"), topic}, {s("event"), event}, {s("payload"), payload}, {s("ref"), ref}};
    socket->sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

void RealtimeHub::reply(QWebSocket* socket, const QString& topic, const QJsonValue& ref, const QString& status,
                        const QJsonObject& response)
{
    // The ref is the one from the client's own frame, which lets it pair the answer with its
    // request.
    send(socket, topic, s("phx_reply"), QJsonObject{{s("status"), status}, {s("response"), response}}, ref);
}

void RealtimeHub::onText(QWebSocket* socket, const QString& text)
{
    const auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    Connection& conn = *it->second;
    conn.lastSeenMs = nowMs();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    const QJsonObject frame = doc.object();
    const QJsonValue topicValue = frame.value(s("topic"));
    const QJsonValue eventValue = frame.value(s("event"));
    const QJsonValue ref = frame.value(s("ref"));
    // The ref key must be present but may be null; join_ref is not required at this point.
    if (error.error != QJsonParseError::NoError || !doc.isObject() || !topicValue.isString() || !eventValue.isString()
        || !frame.value(s("payload")).isObject() || !frame.contains(s("ref"))) {
        // The answer uses the sender's topic if that could be read, else "phoenix". An undefined
        // ref becomes null, because QJsonObject leaves undefined values out and the reply would
        // have no ref key.
        reply(socket, topicValue.isString() ? topicValue.toString() : s("phoenix"), ref.isUndefined() ? QJsonValue() : ref,
              s("error"), QJsonObject{{s("reason"), s("malformed message")}});
        return;
    }
    const QString topic = topicValue.toString();
    const QString event = eventValue.toString();
    const QJsonObject payload = frame.value(s("payload")).toObject();
    if (topic == u"phoenix") {
        if (event == u"heartbeat")
            reply(socket, topic, ref, s("ok"), {});
        else
            reply(socket, topic, ref, s("error"), QJsonObject{{s("reason"), s("unmatched topic")}});
        return;
    }
    // Handled before the channel lookup, since a topic being joined usually has no channel yet.
    if (event == u"phx_join") {
        join(conn, topic, ref, frame.value(s("join_ref")), payload);
        return;
    }
    const auto channel = conn.channels.find(topic);
    if (channel == conn.channels.end()) {
        reply(socket, topic, ref, s("error"), QJsonObject{{s("reason"), s("unmatched topic")}});
        return;
    }
    const QJsonValue joinRef = frame.value(s("join_ref"));
    // If a topic was joined with ref "1" and again with "5", a late leave that carries "1" must
    // not end the new channel. A push without a join_ref string is let through.
    if (joinRef.isString() && channel->second.joinRef.isString() && joinRef != channel->second.joinRef)
        return;   // a push for an earlier join of this topic
    // Other events on a joined topic get no answer.
    if (event == u"phx_leave")
        leave(conn, topic, ref);
    else if (event == u"access_token")
        accessToken(conn, channel->second, payload);
    else if (event == u"broadcast")
        clientBroadcast(conn, channel->second, ref, payload);
}

// The refusals come first and the channel is stored near the end, so a refused join leaves no new
// channel behind. An earlier channel of the same topic is already gone by then, even if the new
// join is refused.
void RealtimeHub::join(Connection& conn, const QString& topic, const QJsonValue& ref, const QJsonValue& joinRef,
                       const QJsonObject& payload)
{
    QWebSocket* socket = conn.socket;
    if (!topic.startsWith(kPrefix)) {
        reply(socket, topic, ref, s("error"), QJsonObject{{s("reason"), s("unmatched topic")}});
        return;
    }
    const QString name = channelName(topic);
    if (name.isEmpty()) {
        reply(socket, topic, ref, s("error"),
              QJsonObject{{s("reason"), s("TopicNameRequired: You must provide a topic name")}});
        return;
    }
    if (const auto old = conn.channels.find(topic); old != conn.channels.end()) {
        // The close carries the old join's ref, so the client can tell which of the two joins has
        // ended. Erasing here also takes the old channel out of the channel count and the byte sum
        // tested below.
        send(socket, topic, s("phx_close"), QJsonObject{}, old->second.joinRef);
        conn.channels.erase(old);
    }
    if (conn.channels.size() >= kMaxChannelsPerSocket) {
        reply(socket, topic, ref, s("error"), QJsonObject{{s("reason"), s("ChannelRateLimitReached: Too many channels")}});
        return;
    }
    const QJsonObject config = payload.value(s("config")).toObject();
    const QJsonArray changes = config.value(s("postgres_changes")).toArray();
    if (changes.size() > kMaxBindingsPerJoin) {
        reply(socket, topic, ref, s("error"),
              QJsonObject{{s("reason"), QStringLiteral("InvalidJoinPayload: at most %1 postgres_changes bindings per "
                                                       "channel").arg(kMaxBindingsPerJoin)}});
        return;
    }
    qint64 cost = 0;
    for (const QJsonValue& v : changes)
        cost += bindingCost(v.toObject());
    // Tested before the filters are parsed, so an oversized request does not cost that work.
    if (bindingBytes(conn) + cost > kMaxBindingBytesPerSocket) {
        reply(socket, topic, ref, s("error"),
              QJsonObject{{s("reason"), QStringLiteral("InvalidJoinPayload: the postgres_changes bindings of one "
                                                       "connection may hold at most %1 bytes")
                                            .arg(kMaxBindingBytesPerSocket)}});
        return;
    }
    QByteArray token = payload.value(s("access_token")).toString().toUtf8();
    if (token.isEmpty())
        token = payload.value(s("user_token")).toString().toUtf8();
    // The join's access_token comes first, then its user_token, then the key from the connection's
    // URL. A token that starts with "sb_" is not tried as a JWT but replaced by the URL's key.
    if (token.isEmpty() || token.startsWith("sb_"))
        token = conn.connectToken;
    const JwtCheck check = m_auth.signer().verify(token);
    if (!check.valid()) {
        reply(socket, topic, ref, s("error"), QJsonObject{{s("reason"), tokenProblem(check)}});
        return;
    }
    Channel channel;
    channel.topic = topic;
    // A client may send no join_ref with the join itself; its ref then stands in, and later close
    // frames repeat it.
    channel.joinRef = joinRef.isUndefined() || joinRef.isNull() ? ref : joinRef;
    channel.token = token;
    channel.expiresAt = check.expiresAt();
    // Tokens of other roles can join public channels, but their user id stays empty, and publish
    // passes over such channels.
    if (check.role() == u"authenticated")
        channel.userId = check.subject();
    const QJsonValue privateValue = config.value(s("private"));
    channel.isPrivate = privateValue.toBool() || privateValue.toString() == u"true";
    const QJsonObject broadcast = config.value(s("broadcast")).toObject();
    channel.receiveOwn = broadcast.value(s("self")).toBool();
    channel.ack = broadcast.value(s("ack")).toBool();
    channel.bindingBytes = cost;
    if (channel.isPrivate) {
        // The prefix has 15 characters, so "avatar_updates_u1" has the owner "u1", and the token's
        // user must be that one. Private channels with other names leave the owner empty and are
        // refused.
        const QString owner = name.startsWith(s("avatar_updates_")) ? name.mid(15) : QString();
        if (channel.userId.isEmpty() || owner != channel.userId) {
            reply(socket, topic, ref, s("error"),
                  QJsonObject{{s("reason"),
                               QStringLiteral("Unauthorized: You do not have permissions to read from this Channel "
                                              "topic: %1").arg(name)}});
            return;
        }
    }
    QJsonArray echoed;
    QStringList problems;
    // Stands in as the table for checking a filter when the binding names "*" or an unknown table.
    const TableDef* messages = findTable(s("messages"));
    for (const QJsonValue& v : changes) {
        const QJsonObject params = v.toObject();
        Binding binding;
        binding.id = bindingId(params);
        // Any event other than the three row events means every event.
        binding.event = params.value(s("event")).toString().toUpper();
        if (binding.event != u"INSERT" && binding.event != u"UPDATE" && binding.event != u"DELETE")
            binding.event = s("*");
        binding.schema = params.value(s("schema")).toString(s("public"));
        binding.table = params.value(s("table")).toString(s("*"));
        const TableDef* filterTable = findTable(binding.table);
        QString problem;
        if (!ChangeFilter::parse(filterTable ? *filterTable : *messages, params.value(s("filter")).toString(),
                                 &binding.filter, &problem)) {
            // A bad binding is marked, not dropped, so the echoed list keeps the length and order
            // of the request. publish skips it.
            binding.valid = false;
            problems.append(problem);
        }
        QJsonObject echo = params;
        echo.insert(s("id"), binding.id);
        echoed.append(echo);
        channel.bindings.push_back(std::move(binding));
    }
    // Worked out before the channel is moved into the map, because its bindings are gone from the
    // local variable afterwards.
    const bool hasBindings = !channel.bindings.empty();
    bool anyValid = false;
    for (const Binding& b : channel.bindings)
        anyValid = anyValid || b.valid;
    conn.channels[topic] = std::move(channel);
    // Lifts the first-join deadline in sweep. Leaving the channel later does not bring the
    // deadline back.
    conn.joined = true;
    reply(socket, topic, ref, s("ok"), QJsonObject{{s("postgres_changes"), echoed}});
    for (const QString& problem : problems) {
        send(socket, topic, s("system"),
             QJsonObject{{s("extension"), s("postgres_changes")}, {s("status"), s("error")},
                         {s("message"), problem}, {s("channel"), name}},
             QJsonValue::Null);
    }
    // With one good and one bad filter the client gets both the error above and this success.
    if (hasBindings && anyValid) {
        send(socket, topic, s("system"),
             QJsonObject{{s("extension"), s("postgres_changes")}, {s("status"), s("ok")},
                         {s("message"), s("Subscribed to PostgreSQL")}, {s("channel"), name}},
             QJsonValue::Null);
    }
}

void RealtimeHub::accessToken(Connection& conn, Channel& channel, const QJsonObject& payload)
{
    const QByteArray token = payload.value(s("access_token")).toString().toUtf8();
    // An empty, unchanged or "sb_" token leaves the channel as it is, without an answer.
    if (token.isEmpty() || token == channel.token || token.startsWith("sb_"))
        return;
    const JwtCheck check = m_auth.signer().verify(token);
    if (!check.valid()) {
        QString message = check.status == JwtStatus::Expired
                              ? QStringLiteral("Token has expired %1 seconds ago").arg(check.expiredSecondsAgo)
                              : s("The token provided is not a valid JWT");
        // A failed check ends this channel, while the socket and its other channels go on.
        closeWithError(conn, channel.topic, message);
        return;
    }
    channel.token = token;
    channel.expiresAt = check.expiresAt();
    // The user is read anew from the token, so later deliveries and broadcasts on this channel
    // follow the new identity; the bindings stay as joined.
    channel.userId = check.role() == u"authenticated" ? check.subject() : QString();
    if (channel.isPrivate && channelName(channel.topic).mid(15) != channel.userId) {
        // closeWithError erases the channel, so the reference to it must not be used after this
        // call.
        closeWithError(conn, channel.topic,
                       QStringLiteral("You no longer have permission to read from this Channel topic: %1")
                           .arg(channelName(channel.topic)));
    }
}

void RealtimeHub::leave(Connection& conn, const QString& topic, const QJsonValue& ref)
{
    // The topic must be joined, which onText has checked; the iterator is used without a test. The
    // join ref is copied out because the erase destroys the channel.
    const auto it = conn.channels.find(topic);
    const QJsonValue joinRef = it->second.joinRef;
    conn.channels.erase(it);
    reply(conn.socket, topic, ref, s("ok"), {});
    send(conn.socket, topic, s("phx_close"), QJsonObject{}, joinRef);
}

// The topic is taken by value because callers pass the channel's own topic string, which the erase
// below would destroy while it is still needed.
void RealtimeHub::closeWithError(Connection& conn, QString topic, const QString& message)
{
    const auto it = conn.channels.find(topic);
    if (it == conn.channels.end())
        return;
    const QJsonValue joinRef = it->second.joinRef;
    conn.channels.erase(it);
    send(conn.socket, topic, s("system"),
         QJsonObject{{s("extension"), s("system")}, {s("status"), s("error")}, {s("message"), message},
                     {s("channel"), channelName(topic)}},
         QJsonValue::Null);
    send(conn.socket, topic, s("phx_close"), QJsonObject{}, joinRef);
}

void RealtimeHub::sweep()
{
    const qint64 now = nowMs();
    // Sockets are gathered here and closed after the walk, so signals raised by closing do not
    // come in the middle of it.
    std::vector<std::pair<QWebSocket*, QString>> ending;
    for (auto& [socket, conn] : m_connections) {
        // Received text and binary frames renew this time and sent ones do not, so a client that
        // merely listens has to send heartbeats.
        if (now - conn->lastSeenMs > kIdleTimeoutMs) {
            ending.emplace_back(socket, s("idle"));
            continue;
        }
        if (!conn->joined && now - conn->openedMs > kFirstJoinDeadlineMs) {
            ending.emplace_back(socket, s("no channel joined"));
            continue;
        }
        // Collected first, because closeWithError erases from the very map this loop walks.
        QList<QPair<QString, qint64>> expired;
        for (const auto& [topic, channel] : conn->channels) {
            // expiresAt is in seconds and now in milliseconds. With expiresAt 1000 and now 1005400
            // the token is over, and the message says 1005 - 1000 = 5 seconds.
            if (channel.expiresAt * 1000 <= now)
                expired.append({topic, now / 1000 - channel.expiresAt});
        }
        for (const auto& e : expired)
            closeWithError(*conn, e.first, QStringLiteral("Token has expired %1 seconds ago").arg(e.second));
    }
    // Unlike abort(), this sends a close frame with the reason to the client.
    for (const auto& [socket, reason] : ending)
        socket->close(QWebSocketProtocol::CloseCodeNormal, reason);
}

// Sends a row change to the channels that have a matching binding and whose user belongs to the
// row's conversation. The payload is built once and shared by the receivers; the id list differs
// by channel.
void RealtimeHub::publish(const RowChange& change)
{
    const TableDef& table = *change.table;
    const QString conversationId = rowValue(table, change.row, s("conversation_id")).toString();
    QJsonArray columns;
    for (const ColumnDef& c : table.columns)
        columns.append(QJsonObject{{s("name"), c.name}, {s("type"), postgresTypeName(c.type)}});
    QJsonObject data{{s("schema"), s("public")},
                     {s("table"), table.name},
                     {s("commit_timestamp"), formatCommitTime(change.commitMicros)},
                     {s("type"), change.type},
                     {s("columns"), columns},
                     {s("record"), rowToJson(table, change.row)},
                     {s("errors"), QJsonValue::Null}};
    // The old record holds the id alone, not the former column values.
    if (change.type == u"UPDATE")
        data.insert(s("old_record"), QJsonObject{{s("id"), rowValue(table, change.row, s("id")).toString()}});
    const qint64 now = nowMs();
    // Lives for one change: a user with several channels costs one membership lookup, and a
    // changed membership counts from the next change on.
    QHash<QString, bool> memberCache;
    for (auto& [socket, conn] : m_connections) {
        for (const auto& [topic, channel] : conn->channels) {
            // The expiry is tested here too, because sweep may be up to one interval behind.
            if (channel.userId.isEmpty() || channel.bindings.empty() || channel.expiresAt * 1000 <= now)
                continue;
            QJsonArray ids;
            for (const Binding& b : channel.bindings) {
                if (!b.valid || (b.event != u"*" && b.event != change.type)
                    || (b.schema != u"*" && b.schema != u"public") || (b.table != u"*" && b.table != table.name)
                    || !b.filter.matches(table, change.row))
                    continue;
                // Equal bindings share an id, which is listed once. The channel gets one frame
                // naming its matching bindings, not a frame for each.
                if (!ids.contains(b.id))
                    ids.append(b.id);
            }
            // The store is asked about membership after the filters, and so for channels with a
            // match alone.
            if (ids.isEmpty())
                continue;
            auto cached = memberCache.find(channel.userId);
            if (cached == memberCache.end())
                cached = memberCache.insert(channel.userId, m_store.isMember(channel.userId, conversationId));
            if (!cached.value())
                continue;
            send(socket, topic, s("postgres_changes"), QJsonObject{{s("ids"), ids}, {s("data"), data}},
                 QJsonValue::Null);
        }
    }
}

// Decides whether a user may send to a private channel, where the topic names the receiver and the
// payload the sender. For "u1" sending to "avatar_updates_u2", the payload's user_id must be "u1"
// and the store must count the two as contacts. The store lookup comes last, after the cheaper
// tests.
bool RealtimeHub::mayBroadcast(const QString& userId, const QString& topicName, const QString& event,
                               const QJsonObject& payload) const
{
    if (userId.isEmpty() || !topicName.startsWith(s("avatar_updates_")))
        return false;
    const QString target = topicName.mid(15);
    if (event != u"avatar_updated" && event != u"avatar_removed")
        return false;
    if (payload.value(s("user_id")).toString() != userId)
        return false;
    if (QJsonDocument(payload).toJson(QJsonDocument::Compact).size() > kMaxBroadcastPayload)
        return false;
    return m_store.isContact(userId, target);
}

bool RealtimeHub::fitsPublicBroadcast(const QJsonObject& payload)
{
    // Measured as compact UTF-8 JSON, so spaces between the elements of the client's frame do not
    // count. A payload of exactly the limit fits.
    return QJsonDocument(payload).toJson(QJsonDocument::Compact).size() <= kMaxPublicBroadcastPayload;
}

// Adds up the stored channels, so refused joins and channels already left cost nothing.
qint64 RealtimeHub::bindingBytes(const Connection& conn)
{
    qint64 bytes = 0;
    for (const auto& [topic, channel] : conn.channels)
        bytes += channel.bindingBytes;
    return bytes;
}

void RealtimeHub::deliverBroadcast(const QString& topic, bool isPrivate, const QString& event,
                                   const QJsonObject& payload, const QWebSocket* except)
{
    const QJsonObject inner{{s("type"), s("broadcast")}, {s("event"), event}, {s("payload"), payload}};
    for (auto& [socket, conn] : m_connections) {
        const auto it = conn->channels.find(topic);
        // A public and a private channel may have the same topic; a message reaches just the kind
        // it was sent to.
        if (it == conn->channels.end() || it->second.isPrivate != isPrivate)
            continue;
        // The sending socket gets its own message back if it joined with "self" set.
        if (socket == except && !it->second.receiveOwn)
            continue;
        if (socket->bytesToWrite() > kLaggingUnsentBytes)
            continue;   // a reader behind loses broadcasts, not its socket
        send(socket, topic, s("broadcast"), inner, QJsonValue::Null);
    }
}

void RealtimeHub::clientBroadcast(Connection& conn, Channel& channel, const QJsonValue& ref, const QJsonObject& payload)
{
    const QString event = payload.value(s("event")).toString();
    const QJsonObject inner = payload.value(s("payload")).toObject();
    // Private payloads have their own size limit in mayBroadcast.
    if (!channel.isPrivate && !fitsPublicBroadcast(inner)) {
        if (channel.ack)
            reply(conn.socket, channel.topic, ref, s("error"), QJsonObject{{s("error"), s("payload_size_exceeded")}});
        return;
    }
    const bool allowed = !channel.isPrivate || mayBroadcast(channel.userId, channelName(channel.topic), event, inner);
    if (allowed)
        deliverBroadcast(channel.topic, channel.isPrivate, event, inner, conn.socket);
    // A private message that was not allowed is acknowledged with "ok" all the same, so the ack
    // does not prove delivery.
    if (channel.ack)
        reply(conn.socket, channel.topic, ref, s("ok"), {});
}

HttpResponse RealtimeHub::broadcastApi(const HttpRequest& request, const Caller& caller)
{
    if (request.method != "POST")
        return HttpResponse::json(405, QJsonObject{{s("error"), s("method not allowed")}});
    // Callers without a user pass this point; their messages are dropped one by one further down.
    if (caller.kind == Caller::Kind::Expired || caller.kind == Caller::Kind::Invalid)
        return HttpResponse::json(401, QJsonObject{{s("error"), s("Unauthorized")}});
    if (request.body.size() > kMaxFrameBytes)
        return HttpResponse::json(413, QJsonObject{{s("error"), s("Payload too large")}});
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject() || !doc.object().value(s("messages")).isArray())
        return HttpResponse::json(400, QJsonObject{{s("error"), s("invalid request body")}});
    const QJsonArray messages = doc.object().value(s("messages")).toArray();
    // As the hosted service validates a batch: one message too large
    // refuses them all, each message's problems in its place.
    QJsonArray problems;
    bool tooLarge = false;
    for (const QJsonValue& v : messages) {
        const QJsonObject message = v.toObject();
        // A private message counts as fitting here whatever its size, since mayBroadcast tests it
        // later and drops that message alone.
        const bool fits = message.value(s("private")).toBool()
                          || fitsPublicBroadcast(message.value(s("payload")).toObject());
        tooLarge = tooLarge || !fits;
        problems.append(fits ? QJsonObject{}
                             : QJsonObject{{s("payload"), QJsonArray{s("Payload size exceeds tenant limit")}}});
    }
    if (tooLarge)
        return HttpResponse::json(422, QJsonObject{{s("errors"), QJsonObject{{s("messages"), problems}}}});
    for (const QJsonValue& v : messages) {
        const QJsonObject message = v.toObject();
        const QString name = channelName(message.value(s("topic")).toString());
        const QString event = message.value(s("event")).toString();
        const QJsonObject payload = message.value(s("payload")).toObject();
        const bool isPrivate = message.value(s("private")).toBool();
        if (name.isEmpty() || event.isEmpty())
            continue;
        // Refused messages are dropped silently; the answer stays 202.
        if (isPrivate && !mayBroadcast(caller.userId, name, event, payload))
            continue;
        if (!isPrivate && !caller.isUser())
            continue;
        // No socket is the sender here, so the user's own joined sockets get the message too,
        // whatever their "self" setting.
        deliverBroadcast(kPrefix + name, isPrivate, event, payload, nullptr);
    }
    return HttpResponse::empty(202);
}

} // namespace yorv::local
