/*
 * Announces avatar changes to a user's contacts and turns the broadcasts it receives into picture
 * refreshes. A received event passes from handleBroadcast through requestRefresh to startRefresh,
 * whose coroutine checks the contact, refreshes through AvatarSync and then informs the notifier.
 * The per-user records in m_refreshes merge bursts: at most one refresh runs per user, and starts
 * are spaced by kQuietPeriod, with later requests remembered in the again flag. Coroutines hold a
 * QPointer to the service or client, because either may be destroyed while they wait.
 */
#include "services/avatars/avatar_change_service.h"

#include "services/avatars/avatar_contacts.h"
#include "services/avatars/avatar_refresh_notifier.h"
#include "services/avatars/avatar_sync.h"
#include "utils/failure_text.h"
#include "utils/iso_time.h"
#include "utils/logger.h"
#include "utils/uuid.h"

#include "backend/supabase_client.h"

#include <QJsonDocument>
#include <QTimer>

#include <stdexcept>

using yorv::backend::SupabaseClient;

std::shared_ptr<AvatarChangeService> AvatarChangeService::instance()
{
    static const std::shared_ptr<AvatarChangeService> service(new AvatarChangeService);
    return service;
}

// The flag remembers that a client was given, which the pointer alone cannot tell once that client
// is destroyed.
void AvatarChangeService::setClient(SupabaseClient* client)
{
    m_client = client;
    m_explicitClient = client != nullptr;
}

SupabaseClient* AvatarChangeService::client() const
{
    // A given client that has since been destroyed yields null here; there is no falling back to
    // the process-wide one.
    if (m_explicitClient)
        return m_client;
    return SupabaseClient::isInitialized() ? &SupabaseClient::instance() : nullptr;
}

QCoro::Task<void> AvatarChangeService::initialize(AvatarRefreshNotifier* notifier)
{
    // Set before any early return, so a repeated call for the same user still replaces the
    // notifier while keeping the channel.
    m_notifier = notifier;
    QPointer<AvatarChangeService> self(this);
    try {
        SupabaseClient* backend = client();
        const QString me = AvatarContacts::signedInUserId(backend);
        if (!backend || me.isEmpty()) {
            Logger::error(QStringLiteral("❌ No authenticated user for avatar change listener"));
            co_return;
        }
        if (m_channel && m_channelUserId == me)
            co_return;
        // The member is emptied before the wait, so channel() does not hand out the old channel
        // while it is being left.
        if (auto earlier = std::exchange(m_channel, nullptr))
            co_await earlier->unsubscribe();
        if (!self)
            co_return;
        auto channel = backend->channel(kTopicPrefix + me);
        channel->setPrivate(true);
        // Handlers are attached before subscribing, so no event can arrive on the joined channel
        // without one. They capture the guarded pointer, since the channel may outlive the
        // service.
        for (const QString& event : {kUpdated, kRemoved}) {
            channel->onBroadcast(event, [self](const QString& name, const QJsonObject& payload) {
                if (self)
                    self->handleBroadcast(name, payload);
            });
        }
        m_channel = channel;
        m_channelUserId = me;
        const auto joined = co_await channel->subscribe();
        if (!joined.ok())
            Logger::error(QStringLiteral("❌ Failed to setup avatar change listener: ") + joined.error().toString());
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to setup avatar change listener: ") + failureText(std::current_exception()));
    }
}

// Accepts the payload nested under "payload" or as the message itself. Update and removal differ
// only in their log text: both lead to the same refresh, which reads the current state instead of
// relying on the event.
void AvatarChangeService::handleBroadcast(const QString& event, const QJsonObject& message)
{
    const bool removal = event == kRemoved;
    const QJsonObject payload = message.value(QStringLiteral("payload")).isObject()
                                    ? message.value(QStringLiteral("payload")).toObject()
                                    : message;
    const QString userId = payload.value(QStringLiteral("user_id")).toString();
    if (userId.isEmpty()) {
        Logger::warning(removal ? QStringLiteral("⚠️ Avatar removal payload missing user_id")
                                : QStringLiteral("⚠️ Avatar update payload missing user_id"));
        Logger::warning(QStringLiteral("⚠️ Full payload: ")
                        + QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)).left(1024));
        return;
    }
    // The id only names whose profile to read again, and only the cache
    // folder's own file name is built from it; still, anything but a user id
    // is nobody we know.
    if (!Uuid::isValid(userId)) {
        Logger::warning(QStringLiteral("⚠️ Avatar broadcast with a malformed user_id ignored"));
        return;
    }
    requestRefresh(userId);
}

// True also while a refresh merely waits for its timer, so a caller can tell that more work is to
// come.
bool AvatarChangeService::hasPendingRefresh(const QString& userId) const
{
    const auto it = m_refreshes.constFind(userId);
    return it != m_refreshes.constEnd() && (it->running || it->scheduled);
}

// Decides what a request adds to the refreshes already under way. One that arrives during the
// contact check is covered by the read still to come; one that arrives during the read may be
// missed by it and so asks for another round.
void AvatarChangeService::requestRefresh(const QString& userId)
{
    // Must come before the reference below is taken, since it may erase this very user's record.
    forgetQuietRefreshes();
    UserRefresh& refresh = m_refreshes[userId];
    // The running refresh has not read the profile yet: it will see this.
    if (refresh.running && !refresh.reading)
        return;
    if (refresh.running || refresh.scheduled) {
        refresh.again = true;
        return;
    }
    // The last refresh has ended but began too recently, so this request waits out the rest of the
    // period. Further requests meanwhile find the scheduled flag and add no second timer.
    if (refresh.started.isValid() && !refresh.started.hasExpired(kQuietPeriod.count())) {
        refresh.again = true;
        scheduleRefresh(userId);
        return;
    }
    startRefresh(userId);
}

// Clearing again means that this run answers all requests made so far; only later ones can set it
// anew.
void AvatarChangeService::startRefresh(const QString& userId)
{
    UserRefresh& refresh = m_refreshes[userId];
    refresh.started.start();
    refresh.running = true;
    refresh.reading = false;
    refresh.again = false;
    const QString me = AvatarContacts::signedInUserId(client());
    // The record is complete before this call because the coroutine starts at once, up to its
    // first suspension. It then carries on without being awaited and handles its own errors.
    refreshFromBroadcast(userId, userId == me);
}

// The period counts from the start of the last refresh, not its end: one that started 300 ms ago
// leaves the period less 300 ms, and one that ran longer than the period leaves zero. The zero
// case still goes through the event loop.
void AvatarChangeService::scheduleRefresh(const QString& userId)
{
    UserRefresh& refresh = m_refreshes[userId];
    if (refresh.scheduled)
        return;
    refresh.scheduled = true;
    const qint64 waited = refresh.started.isValid() ? refresh.started.elapsed() : kQuietPeriod.count();
    const auto remaining = std::chrono::milliseconds(qMax<qint64>(0, kQuietPeriod.count() - waited));
    // Passing this as context drops the timer if the service is destroyed first. The record is
    // looked up again because references into the container need not survive until then.
    QTimer::singleShot(remaining, this, [this, userId] {
        const auto it = m_refreshes.find(userId);
        if (it == m_refreshes.end())
            return;
        it->scheduled = false;
        if (it->again)
            startRefresh(userId);
    });
}

// Keeps the map from growing with every user ever heard of. Records within the quiet period stay,
// as their start time is what spaces the next refresh.
void AvatarChangeService::forgetQuietRefreshes()
{
    m_refreshes.removeIf([](const auto& entry) {
        const UserRefresh& refresh = entry.value();
        return !refresh.running && !refresh.scheduled
               && (!refresh.started.isValid() || refresh.started.hasExpired(kQuietPeriod.count()));
    });
}

// The own picture needs no contact check; for anyone else the check comes first, so a stranger's
// id causes no profile read. The notifier is called only when the picture changed, while refreshed
// is also emitted when a completed refresh found nothing new.
QCoro::Task<void> AvatarChangeService::refreshFromBroadcast(QString userId, bool own)
{
    QPointer<AvatarChangeService> self(this);
    auto sync = AvatarSync::instance();
    bool ran = false;
    bool changed = false;
    try {
        if (own) {
            m_refreshes[userId].reading = true;
            co_await sync->refreshUserAvatarUI(userId);
            ran = changed = true;
        } else {
            const bool known = co_await isContact(userId);
            if (!known) {
                Logger::warning(QStringLiteral("⚠️ Avatar broadcast about someone who is not a contact ignored: ")
                                + userId);
            } else if (self) {
                // Set just before the read begins: from here on, a new request can no longer count
                // on this run seeing its change.
                m_refreshes[userId].reading = true;
                changed = co_await sync->refreshChangedAvatar(userId);
                ran = true;
            }
        }
    } catch (...) {
        Logger::error((own ? QStringLiteral("❌ Failed to gentle refresh avatar for ")
                           : QStringLiteral("❌ Failed to refresh avatar for "))
                      + userId + QStringLiteral(": ") + failureText(std::current_exception()));
    }
    if (!self)
        co_return;
    if (changed && m_notifier)
        m_notifier->refreshAvatar(userId);
    // Fetched afresh after the waits, during which other users' records may have been added and
    // moved this one. It is reset after failures too, or the user would stay marked as running and
    // get no further refresh.
    UserRefresh& refresh = m_refreshes[userId];
    refresh.running = false;
    refresh.reading = false;
    if (refresh.again)
        scheduleRefresh(userId);
    if (ran)
        emit refreshed(userId);
}

QCoro::Task<bool> AvatarChangeService::isContact(QString userId)
{
    // The participants rows the backend shows are those of our own
    // conversations, so any row of the user means a shared conversation.
    QPointer<SupabaseClient> backend = client();
    if (!backend)
        co_return false;
    const auto rows = co_await backend->from(QStringLiteral("participants"))
                          .select(QStringLiteral("conversation_id"))
                          .eq(QStringLiteral("user_id"), userId)
                          .limit(1)
                          .execute();
    // Thrown rather than answered as false, so a failed query is logged as a failure and not as a
    // broadcast about a stranger.
    if (!rows.ok())
        throw std::runtime_error(rows.error().toString().toStdString());
    co_return !rows->rows().isEmpty();
}

QCoro::Task<void> AvatarChangeService::broadcastAvatarUpdate(QString userId)
{
    co_await broadcast(userId, kUpdated);
}

QCoro::Task<void> AvatarChangeService::broadcastAvatarRemoval(QString userId)
{
    co_await broadcast(userId, kRemoved);
}

// Sends to one contact after another. A refused send is logged and the loop goes on, so one
// contact's failure does not keep the news from the rest; an exception ends the round and is
// logged, not passed to the caller.
QCoro::Task<void> AvatarChangeService::broadcast(QString userId, QString event)
{
    QPointer<SupabaseClient> backend = client();
    const bool removal = event == kRemoved;
    try {
        if (!backend)
            throw std::runtime_error("no backend client");
        const QStringList contacts = co_await AvatarContacts::withRecentConversations(backend, userId);
        if (contacts.isEmpty()) {
            Logger::info(removal ? QStringLiteral("📡 No contacts to notify for avatar removal")
                                 : QStringLiteral("📡 No contacts to notify for avatar update"));
            co_return;
        }
        const QJsonObject payload{{QStringLiteral("user_id"), userId},
                                  {QStringLiteral("timestamp"), IsoTime::nowUtcText()}};
        for (const QString& contact : contacts) {
            // Checked in each round because the client may be destroyed during the previous send.
            if (!backend)
                throw std::runtime_error("the backend client is gone");
            const auto sent = co_await backend->realtime().broadcast(kTopicPrefix + contact, event, payload, true);
            if (!sent.ok())
                Logger::error(QStringLiteral("❌ Failed to notify contact ") + contact
                              + (removal ? QStringLiteral(" of removal: ") : QStringLiteral(": "))
                              + sent.error().toString());
        }
    } catch (...) {
        Logger::error((removal ? QStringLiteral("❌ Failed to broadcast avatar removal: ")
                               : QStringLiteral("❌ Failed to broadcast avatar update: "))
                      + failureText(std::current_exception()));
    }
}
