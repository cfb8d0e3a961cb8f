/*
 * Shows a conversation's messages as a group of local notifications with a summary, routes taps to
 * a navigation callback and registers the device's push token with the backend. The ids and text
 * lines of a group are written to the preferences before it is shown; clearing reads them back,
 * cancels the notifications and takes just those entries off the lists. A tap on a local
 * notification brings back its payload, and while no callback is set its target waits in the
 * preferences for checkPendingNavigation. The slot and the callback belong to the process, the
 * signal connections to one service instance.
 */
#include "services/notifications/notification_service.h"

#include "backend/supabase_client.h"
#include "platform/local_notifications.h"
#include "platform/platform_error.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "platform/push_messaging.h"
#include "utils/failure_text.h"
#include "utils/iso_time.h"
#include "utils/logger.h"
#include "utils/unhandled_errors.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>

namespace {

using yorv::platform::LocalNotification;
using yorv::platform::PlatformError;
using yorv::platform::PlatformRegistry;

// These four keys hold a single waiting tap. The flag decides whether the other three are looked
// at.
const QString kPendingConversationId = QStringLiteral("pending_conversation_id");
const QString kPendingSenderId = QStringLiteral("pending_sender_id");
const QString kPendingSenderName = QStringLiteral("pending_sender_name");
const QString kHasPendingNavigation = QStringLiteral("has_pending_navigation");
// Written once by deviceIdentifier and then reused; clearToken leaves it in place, so the
// installation keeps its identifier across accounts.
const QString kDeviceIdentifier = QStringLiteral("device_identifier");
const QString kUnknownUser = QStringLiteral("Unknown User");
// The one word naming this kind of client in the device rows.
const QString kClientKind = QStringLiteral("desktop");

// A function-local static is built at the first call, so it does not depend on the order in which
// other globals are initialised.
ServiceSlot<NotificationService>& slot()
{
    static ServiceSlot<NotificationService> instance("notification service");
    return instance;
}

// Kept outside the service object, so a callback set once still works after renewInstance has put
// another service in the slot.
NotificationService::NavigationCallback& storedCallback()
{
    static NotificationService::NavigationCallback callback;
    return callback;
}

QString groupKeyOf(const QString& conversationId) { return QStringLiteral("conversation_") + conversationId; }

LocalNotification messageNotification(int id, const QString& title, const QString& body, const QString& payload,
                                      const QString& conversationId)
{
    LocalNotification notification;
    notification.id = id;
    notification.title = title;
    notification.body = body;
    notification.payload = payload;
    // The tag is part of how a notification is found again: clearNotificationsForConversation
    // cancels with the conversation id as the tag, so the two have to agree.
    notification.tag = conversationId;
    // An empty conversation id gives neither tag nor group, which is how showUngroupedNotification
    // asks for a notification that stands alone.
    notification.groupKey = conversationId.isEmpty() ? QString() : groupKeyOf(conversationId);
    return notification;
}

// Appends a batch's lines and ids to the conversation's lists and sets its
// summary id, in one write; the whole list of lines after it.
// A group about to be shown: its notification ids, and its conversation's
// lines once recorded.
struct ShownGroup {
    NotificationService::Group group;
    // One id for each message text, in the same order; showRecorded pairs them by index.
    QList<int> ids;
    QStringList lines;
};

// Appends each group's lines and ids to its conversation's lists, all in one
// write; each group's `lines` becomes its conversation's whole list.
void recordShown(yorv::platform::Preferences& store, QList<ShownGroup>& groups)
{
    store.edit([&](yorv::platform::PreferencesEdit& edit) {
        for (ShownGroup& shown : groups) {
            const QString conversationId = shown.group.conversationId;
            // Starts from the stored lines, so earlier batches stay: with one line stored and two
            // new texts, the list written back has three lines in order of arrival.
            QStringList lines = edit.getStringList(NotificationService::messagesKey(conversationId)).value_or(QStringList());
            for (const QString& text : std::as_const(shown.group.messageTexts))
                lines.append(shown.group.senderName + QStringLiteral(": ") + text);
            edit.setStringList(NotificationService::messagesKey(conversationId), lines);
            QStringList storedIds = edit.getStringList(NotificationService::idsKey(conversationId)).value_or(QStringList());
            // Ids are kept as decimal text because the store holds string lists; the clearing
            // turns them back with toInt.
            for (const int id : std::as_const(shown.ids))
                storedIds.append(QString::number(id));
            edit.setStringList(NotificationService::idsKey(conversationId), storedIds);
            edit.setString(NotificationService::summaryKey(conversationId),
                           QString::number(NotificationService::summaryId(conversationId)));
            // Handed back for the summary, which counts and lists the whole conversation and not
            // just this batch.
            shown.lines = lines;
        }
    });
}

LocalNotification summaryNotification(const QString& conversationId, const QString& text, const QString& senderName,
                                      const QString& payload, const QStringList& lines)
{
    // Counts every line kept since the conversation was last cleared, so a batch of one message
    // can still give a summary of several.
    const qsizetype count = lines.size();
    LocalNotification summary = messageNotification(NotificationService::summaryId(conversationId), senderName, text, payload, conversationId);
    summary.isGroupSummary = true;
    // With a single line the summary keeps the sender as its title and the message as its body;
    // the count, the "Latest: " prefix and the inbox lines begin at two.
    if (count > 1) {
        summary.title = senderName + QStringLiteral(" (%1 messages)").arg(count);
        summary.body = QStringLiteral("Latest: ") + text;
        for (qsizetype i = count - 1; i >= 0 && summary.lines.size() < NotificationService::kInboxLines; --i)
            summary.lines.append(lines.at(i));
        // This closing entry comes on top of the limit, so the list can hold kInboxLines + 1
        // entries.
        if (count > NotificationService::kInboxLines)
            summary.lines.append(QStringLiteral("%1 messages").arg(count));
    }
    return summary;
}

// The list without one occurrence of each of the given entries.
QStringList withoutEach(QStringList list, const QStringList& taken)
{
    // removeOne takes out a single match for each entry: [a, a, b] without [a] leaves [a, b]. Two
    // equal messages make equal lines, and removing every match would also drop one that came in
    // during the clearing.
    for (const QString& entry : taken)
        list.removeOne(entry);
    return list;
}

// After a clearing: the ids and lines it read leave the conversation's
// lists, in one write; what another process added meanwhile stays, and so
// does the summary id while any notification is left.
bool forgetCleared(yorv::platform::Preferences& store, const QString& conversationId, const QStringList& clearedIds,
                   const QStringList& clearedLines)
{
    // The lists are read again inside the edit, because the cancelling before it suspends and new
    // notifications may have been recorded since the caller's read.
    return store.edit([&](yorv::platform::PreferencesEdit& edit) {
        const QString idsKey = NotificationService::idsKey(conversationId);
        const QString linesKey = NotificationService::messagesKey(conversationId);
        const QStringList ids = withoutEach(edit.getStringList(idsKey).value_or(QStringList()), clearedIds);
        const QStringList lines = withoutEach(edit.getStringList(linesKey).value_or(QStringList()), clearedLines);
        // If ids 5 and 6 were read and cancelled while 7 was added, 7 is written back here and the
        // summary key stays. The key goes only with the last id.
        if (ids.isEmpty()) {
            edit.remove(idsKey);
            edit.remove(NotificationService::summaryKey(conversationId));
        } else {
            edit.setStringList(idsKey, ids);
        }
        // Judged apart from the ids, because an ungrouped notification records an id but no line,
        // so one list can be empty while the other is not.
        if (lines.isEmpty())
            edit.remove(linesKey);
        else
            edit.setStringList(linesKey, lines);
    });
}

std::optional<QString> signedInUserId()
{
    // An uninitialised client and a client without a user give the same answer, so callers handle
    // just one "nobody signed in" case.
    if (!yorv::backend::SupabaseClient::isInitialized())
        return std::nullopt;
    const auto user = yorv::backend::SupabaseClient::instance().auth().currentUser();
    return user ? std::optional<QString>(user->id) : std::nullopt;
}

// The "user_devices" row of this installation.
QJsonObject deviceRow(const QString& userId, const QString& token, const QString& device)
{
    QString deviceName = kClientKind;
    // Turns "desktop" into "Desktop", so the name column reads "Desktop Device (android)". The
    // kind must not be empty, as its first character is written to.
    deviceName[0] = deviceName[0].toUpper();
    QJsonObject row;
    row.insert(QStringLiteral("user_id"), userId);
    row.insert(QStringLiteral("fcm_token"), token);
    // Together with user_id this is the conflict key that saveTokenToBackend names in its upsert,
    // so both columns have to be in the row.
    row.insert(QStringLiteral("device_identifier"), device);
    row.insert(QStringLiteral("device_type"), kClientKind);
    row.insert(QStringLiteral("device_name"), deviceName + QStringLiteral(" Device (android)"));
    row.insert(QStringLiteral("platform"), QStringLiteral("android"));
    row.insert(QStringLiteral("app_version"), QStringLiteral("1.0.0"));
    row.insert(QStringLiteral("is_active"), true);
    row.insert(QStringLiteral("token_status"), QStringLiteral("active"));
    // Set anew at every save, so a repeated registration also renews the time of last use.
    row.insert(QStringLiteral("last_used_at"), IsoTime::nowUtcText());
    return row;
}

QJsonObject tokenColumn(const std::optional<QString>& token)
{
    QJsonObject values;
    // An explicit JSON null empties the column; leaving the key out would leave the stored token
    // as it is.
    values.insert(QStringLiteral("fcm_token"), token ? QJsonValue(*token) : QJsonValue(QJsonValue::Null));
    return values;
}

// For the steps that must succeed: a failed result becomes an exception and ends the caller's
// sequence. Steps that may fail look at ok() themselves and only log.
void throwIfFailed(const yorv::backend::Result<yorv::backend::RestResponse>& result)
{
    if (!result.ok())
        throw yorv::backend::BackendException(result.error());
}

} // namespace

// --- payload ----------------------------------------------------------------

QString NotificationPayload::text() const
{
    // Nothing is escaped, so the two ids must not contain a bar. The name may, because it comes
    // last and parse takes everything after the second bar.
    return conversationId + u'|' + senderId + u'|' + senderName;
}

std::optional<NotificationPayload> NotificationPayload::parse(const QString& payload)
{
    const int first = payload.indexOf(u'|');
    // Text without any bar, such as "c1", cannot name a sender and is refused. Empty parts are
    // not: "|" parses to two empty ids.
    if (first < 0)
        return std::nullopt;
    const int second = payload.indexOf(u'|', first + 1);
    NotificationPayload parsed;
    parsed.conversationId = payload.left(first);
    // The length leaves out both bars: in "c1|u12|Name" they are at 2 and 6, so mid(3, 3) gives
    // "u12". Without a second bar the rest of the text is the sender id.
    parsed.senderId = second < 0 ? payload.mid(first + 1) : payload.mid(first + 1, second - first - 1);
    // The fallback name is for a missing second bar only; "c1|u1|" has one and gives an empty
    // name.
    parsed.senderName = second < 0 ? kUnknownUser : payload.mid(second + 1);
    return parsed;
}

// --- instance ---------------------------------------------------------------

NotificationService::NotificationService() = default;
NotificationService::~NotificationService() = default;

// The caller gets a share in the service, so work that holds on to it can finish after the slot
// has been given another one.
std::shared_ptr<NotificationService> NotificationService::instance()
{
    if (!slot().hasInstance())
        slot().set(std::make_shared<NotificationService>());
    return slot().get();
}

void NotificationService::setInstance(std::shared_ptr<NotificationService> service) { slot().set(std::move(service)); }

void NotificationService::setFactory(ServiceSlot<NotificationService>::Factory factory)
{
    slot().setFactory(std::move(factory));
}

void NotificationService::renewInstance() { slot().renew(); }

// Replaces the callback for the whole process. Passing an empty one makes later taps on local
// notifications be stored again instead of followed.
void NotificationService::setNavigationCallback(NavigationCallback callback) { storedCallback() = std::move(callback); }

// Refers to the stored callback itself, not a copy, so code that suspends should ask again
// afterwards.
const NotificationService::NavigationCallback& NotificationService::navigationCallback() { return storedCallback(); }

// Null on a host that registered no local notifications, so every user of it checks before
// calling.
std::shared_ptr<yorv::platform::LocalNotifications> NotificationService::notifications() const
{
    return PlatformRegistry::instance().get<yorv::platform::LocalNotifications>();
}

// May be null as well: the token methods turn that into an exception, while the listener set-up
// just returns.
std::shared_ptr<yorv::platform::PushMessaging> NotificationService::push() const
{
    return PlatformRegistry::instance().get<yorv::platform::PushMessaging>();
}

// Unlike the two getters above this one does not return null but throws, so it is called inside a
// try block that logs the failure.
std::shared_ptr<yorv::platform::Preferences> NotificationService::preferences() const
{
    auto store = PlatformRegistry::instance().get<yorv::platform::Preferences>();
    if (!store)
        throw PlatformError("no preferences store");
    return store;
}

// --- ids --------------------------------------------------------------------

int NotificationService::individualId(qint64 epochMs)
{
    // Works on the unsigned value, where shifts and wrap-around are well defined.
    const auto v = static_cast<quint64>(epochMs);
    const unsigned __int128 product = static_cast<unsigned __int128>(v) * 0x2D51u;
    // The product is taken in 128 bits and its upper half folded onto the lower, so no bits are
    // lost before the mixing. For 1 the product is 0x2D51, both folds change nothing, and the id
    // is 11601.
    quint64 h = static_cast<quint64>(product) ^ static_cast<quint64>(product >> 64);
    h ^= h >> 32;
    // Keeps 30 bits, so the id is between 0 and 1073741823 and never negative. The same
    // millisecond gives the same id, which is why callers take their times from
    // reserveNotificationTimes.
    return static_cast<int>(h & 0x3FFFFFFFu);
}

int NotificationService::summaryId(const QString& conversationId)
{
    // Depends on nothing but the id's UTF-16 units, so a later run finds the summary an earlier
    // one showed. A hash seeded anew for each process, as qHash is by default, would not do. The
    // sums wrap in 32 bits by design of the unsigned type.
    quint32 h = 0;
    for (const QChar c : conversationId) {
        h += c.unicode();
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    const int id = static_cast<int>(h & 0x3FFFFFFFu);
    // The result is between 1 and 1073741823. An empty conversation id skips the loop, leaves h at
    // 0 and so gets 1.
    return id == 0 ? 1 : id;
}

// The id is appended as it stands, so each conversation has its own list of lines.
QString NotificationService::messagesKey(const QString& conversationId)
{
    return QStringLiteral("notification_messages_") + conversationId;
}

// Grouped and ungrouped notifications share this list; that is how one clearing reaches both
// kinds.
QString NotificationService::idsKey(const QString& conversationId)
{
    return QStringLiteral("notification_ids_") + conversationId;
}

// Holds the summary's id for as long as the conversation has notification ids on record; the
// clearing itself computes the id again from the conversation.
QString NotificationService::summaryKey(const QString& conversationId)
{
    return QStringLiteral("notification_summary_") + conversationId;
}

// --- set-up and taps --------------------------------------------------------

void NotificationService::initializeLocalNotifications()
{
    // Connected once per instance, however often the set-up runs again.
    m_tapReceiver = std::make_unique<QObject>();
    // A host without local notifications just gets no tap connection; the set-up goes on.
    if (const auto local = notifications()) {
        // The receiver belongs to this instance, so destroying the service ends the connection and
        // the captured pointer is not used afterwards. Replacing the receiver on a second set-up
        // likewise drops the old connection, so one tap is handled once.
        QObject::connect(local.get(), &yorv::platform::LocalNotifications::tapped, m_tapReceiver.get(),
                         [this](const QString& payload) {
                             // A notification without a payload names no conversation and is
                             // passed over before the handler would log it as invalid.
                             if (!payload.isEmpty())
                                 handleNotificationTap(payload);
                         });
    }
    Logger::info(QStringLiteral("✅ Notification channels created: silent_message_wake + high_importance_channel"));
}

QCoro::Task<void> NotificationService::initNotifications()
{
    try {
        // The listeners are in place already, but another account may have signed in since, so
        // just the token is saved again under the current user.
        if (m_isInitialized) {
            Logger::info(QStringLiteral("⚠️ Notification service already initialized, re-registering token for new user"));
            co_await registerCurrentToken();
            co_return;
        }
        Logger::info(QStringLiteral("🔔 NEW ARCHITECTURE: Initializing notification service..."));
        // Done before permission is asked, so taps on local notifications are handled even when
        // push is refused or missing.
        initializeLocalNotifications();
        const auto messaging = push();
        if (!messaging)
            throw PlatformError("no push messaging on this host");
        const yorv::platform::PushPermission permission = co_await messaging->requestPermission();
        Logger::info(QStringLiteral("🔊 NOTIFICATION PERMISSIONS:"));
        Logger::info(QStringLiteral("  Alert: ") + (permission.alert ? QStringLiteral("enabled") : QStringLiteral("disabled")));
        Logger::info(QStringLiteral("  Sound: ") + (permission.sound ? QStringLiteral("enabled") : QStringLiteral("disabled")));
        Logger::info(QStringLiteral("  Badge: ") + (permission.badge ? QStringLiteral("enabled") : QStringLiteral("disabled")));
        Logger::info(QStringLiteral("  Authorization: ") + permission.authorizationStatus);
        // Both "authorized" and "provisional" go on. Any other status returns with the flag still
        // false, so a later call goes through the set-up and asks again.
        if (permission.authorizationStatus == QLatin1String("authorized")) {
            Logger::info(QStringLiteral("✅ Notification permission granted"));
        } else if (permission.authorizationStatus == QLatin1String("provisional")) {
            Logger::info(QStringLiteral("⚠️ Notification permission granted provisionally"));
        } else {
            Logger::info(QStringLiteral("❌ Notification permission denied"));
            co_return;
        }
        // A failed save is logged inside saveTokenToBackend and does not come back as an
        // exception, so the listeners below are still connected.
        co_await registerCurrentToken();
        // Has to come before setupNotificationListeners: it replaces m_pushListeners, and in the
        // other order that would destroy the receiver of the message connections just made.
        subscribeToTokenRefresh();
        setupNotificationListeners();
        // Set after every step has passed, so a call that fails halfway leaves the next one to do
        // the full set-up.
        m_isInitialized = true;
        Logger::info(QStringLiteral("✅ Notification service initialized successfully"));
    } catch (...) {
        // Errors end here; the caller is not told and can go on without push.
        Logger::error(QStringLiteral("❌ Error initializing notifications: ") + failureText(std::current_exception()));
        m_isInitialized = false;
    }
}

QCoro::Task<void> NotificationService::registerCurrentToken()
{
    const auto messaging = push();
    if (!messaging)
        throw PlatformError("no push messaging on this host");
    const std::optional<QString> token = co_await messaging->getToken();
    // No token is an ordinary outcome, not an error: nothing is saved, and a later refresh signal
    // can still bring one.
    if (!token) {
        Logger::info(QStringLiteral("❌ Failed to get FCM token"));
        co_return;
    }
    // Logs the length alone, which keeps the token itself out of the log.
    Logger::info(QStringLiteral("✅ FCM token obtained (length %1)").arg(token->size()));
    co_await saveTokenToBackend(*token);
}

void NotificationService::subscribeToTokenRefresh()
{
    const auto messaging = push();
    if (!messaging)
        return;
    // Assigning a new receiver destroys the earlier one and with it every connection made on it,
    // so a repeated set-up does not save a refreshed token twice.
    m_pushListeners = std::make_unique<QObject>();
    QObject::connect(messaging.get(), &yorv::platform::PushMessaging::tokenRefreshed, m_pushListeners.get(),
                     [](const QString& token) {
                         // The service and the token go to the coroutine as parameters, which are
                         // kept in its frame. Captures would live in the lambda object, which is
                         // gone once the first suspension returns here.
                         Logger::info(QStringLiteral("🔄 FCM token refreshed - registering it"));
                         // Registered by the service of the moment, kept while it runs.
                         UnhandledErrors::launch([](std::shared_ptr<NotificationService> service,
                                                    QString refreshed) -> QCoro::Task<void> {
                             co_await service->saveTokenToBackend(refreshed);
                         }(instance(), token));
                     });
}

namespace {

QString pushDataText(const QVariantMap& data)
{
    // Compact form keeps the data on one log line.
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(data)).toJson(QJsonDocument::Compact));
}

void logPushMessage(const QString& banner, const yorv::platform::PushMessage& message)
{
    Logger::info(banner);
    Logger::info(QStringLiteral("  Title: ") + message.title);
    Logger::info(QStringLiteral("  Body: ") + message.body);
    Logger::info(QStringLiteral("  Data: ") + pushDataText(message.data));
}

// The conversation a push message's notification names, with its sender.
std::optional<NotificationPayload> conversationOf(const yorv::platform::PushMessage& message)
{
    // A missing key gives an invalid QVariant, whose text is empty, so absent and empty ids are
    // refused alike below.
    const QString conversationId = message.data.value(QStringLiteral("conversation_id")).toString();
    const QString senderId = message.data.value(QStringLiteral("sender_id")).toString();
    if (conversationId.isEmpty() || senderId.isEmpty())
        return std::nullopt;
    // The default name stands in only when the key is absent; a name sent as empty text stays
    // empty.
    return NotificationPayload{conversationId, senderId,
                               message.data.value(QStringLiteral("sender_name"), kUnknownUser).toString()};
}

void navigateTo(const NotificationPayload& target)
{
    // The callback is tested first because calling an empty std::function throws.
    if (const NotificationService::NavigationCallback& callback = NotificationService::navigationCallback())
        callback(target.conversationId, target.senderId, target.senderName);
}

// The push client whose initial message was asked for already.
std::weak_ptr<yorv::platform::PushMessaging>& initialMessageAskedOf()
{
    // A weak reference remembers which client was asked without keeping it alive. A client
    // registered later compares unequal and is asked in its turn.
    static std::weak_ptr<yorv::platform::PushMessaging> client;
    return client;
}

} // namespace

void NotificationService::setupNotificationListeners()
{
    const auto messaging = push();
    if (!messaging)
        return;
    // Normally subscribeToTokenRefresh has made the receiver already and the connections below are
    // added to it; a new one is made only if there is none.
    if (!m_pushListeners)
        m_pushListeners = std::make_unique<QObject>();
    QObject* context = m_pushListeners.get();
    QObject::connect(messaging.get(), &yorv::platform::PushMessaging::foregroundMessage, context,
                     [](const yorv::platform::PushMessage& message) {
                         // A message that arrives while the app is in front is only logged here;
                         // no notification is made from it.
                         logPushMessage(QStringLiteral("📱 Foreground notification received!"), message);
                     });
    QObject::connect(messaging.get(), &yorv::platform::PushMessaging::messageOpenedApp, context,
                     [](const yorv::platform::PushMessage& message) {
                         logPushMessage(QStringLiteral("📱 Notification tapped!"), message);
                         const std::optional<NotificationPayload> target = conversationOf(message);
                         // Without both ids there is nowhere to go, so such a tap ends after the
                         // log entries.
                         if (!target)
                             return;
                         Logger::info(QStringLiteral("🔄 Navigating to conversation: %1 from sender: %2")
                                          .arg(target->conversationId, target->senderId));
                         navigateTo(*target);
                     });
    // Launched and not awaited, since this method is no coroutine; the set-up does not wait for
    // the client's answer.
    UnhandledErrors::launch(handleInitialMessage());
}

QCoro::Task<void> NotificationService::handleInitialMessage()
{
    const auto messaging = push();
    // The null check has to come first: lock() gives null when no client was asked or the last one
    // is gone, and would then equal a missing client.
    if (!messaging || initialMessageAskedOf().lock() == messaging)
        co_return;
    // Noted before the request suspends, so a second set-up in the meantime does not ask again and
    // navigate twice. It also means that a failed request is not repeated for the same client.
    initialMessageAskedOf() = messaging;
    std::optional<yorv::platform::PushMessage> message;
    try {
        message = co_await messaging->getInitialMessage();
    } catch (...) {
        // Handled here so that a client which cannot answer costs a log line and nothing else.
        Logger::info(QStringLiteral("❌ Could not read the initial push message: ") + failureText(std::current_exception()));
        co_return;
    }
    if (!message)
        co_return;
    logPushMessage(QStringLiteral("📱 App opened from terminated state by notification!"), *message);
    const std::optional<NotificationPayload> target = conversationOf(*message);
    if (!target)
        co_return;
    Logger::info(QStringLiteral("🔄 Should navigate to conversation: %1 from sender: %2")
                     .arg(target->conversationId, target->senderId));
    // Same route as a tap on a push message while the app is running, so both openings end in the
    // one callback.
    navigateTo(*target);
}

void NotificationService::handleNotificationTap(const QString& payload)
{
    // This runs from a signal, and exceptions must not pass through Qt's signal delivery, so
    // whatever the parsing or the callback throws is logged here.
    try {
        Logger::info(QStringLiteral("🔔 UNIFIED HANDLER: Notification tapped with payload: ") + payload);
        // Reads back what NotificationPayload::text() put into the notification when it was made.
        const std::optional<NotificationPayload> target = NotificationPayload::parse(payload);
        if (!target) {
            Logger::info(QStringLiteral("❌ UNIFIED: Invalid payload format: ") + payload
                         + QStringLiteral(" (expected conversationId|senderId|senderName)"));
            return;
        }
        Logger::info(QStringLiteral("📱 UNIFIED: Navigating to conversation: %1, %2, %3")
                         .arg(target->conversationId, target->senderId, target->senderName));
        const NavigationCallback& callback = navigationCallback();
        // A tap can come before anything has set the callback, for instance during start-up. The
        // target is then kept for checkPendingNavigation.
        if (!callback) {
            Logger::info(QStringLiteral("⏳ UNIFIED: Navigation callback not ready, storing pending navigation"));
            storePendingNavigation(*target);
            return;
        }
        Logger::info(QStringLiteral("✅ UNIFIED: Calling navigation callback immediately"));
        callback(target->conversationId, target->senderId, target->senderName);
    } catch (...) {
        Logger::error(QStringLiteral("❌ UNIFIED: Error handling notification tap: ") + failureText(std::current_exception()));
    }
}

void NotificationService::storePendingNavigation(const NotificationPayload& target)
{
    try {
        const auto store = preferences();
        // There is one place for a waiting tap, so a newer one overwrites the target stored before
        // it.
        store->setString(kPendingConversationId, target.conversationId);
        store->setString(kPendingSenderId, target.senderId);
        store->setString(kPendingSenderName, target.senderName);
        // Raised after the three values are written, so a reader that sees the flag also finds the
        // target.
        store->setBool(kHasPendingNavigation, true);
        Logger::info(QStringLiteral("💾 UNIFIED: Stored pending navigation for conversation: ") + target.conversationId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ UNIFIED: Error storing pending navigation: ") + failureText(std::current_exception()));
    }
}

QCoro::Task<void> NotificationService::checkPendingNavigation()
{
    try {
        Logger::info(QStringLiteral("🔍 UNIFIED: Checking for pending navigation..."));
        const auto store = preferences();
        // A flag that was never written counts as false.
        if (!store->getBool(kHasPendingNavigation).value_or(false)) {
            Logger::info(QStringLiteral("👍 UNIFIED: No pending navigation found"));
            co_return;
        }
        const std::optional<QString> conversationId = store->getString(kPendingConversationId);
        const std::optional<QString> senderId = store->getString(kPendingSenderId);
        // The name is only for display, so a missing one gets the fallback, whereas both ids are
        // required.
        const QString senderName = store->getString(kPendingSenderName).value_or(kUnknownUser);
        if (!conversationId || !senderId)
            co_return;
        Logger::info(QStringLiteral("🚀 UNIFIED: Found pending navigation to conversation: %1, %2, %3")
                         .arg(*conversationId, *senderId, senderName));
        // Taken out of the store before the pause, so a second check during the pause finds
        // nothing and the same tap is not followed twice.
        store->remove(kPendingConversationId);
        store->remove(kPendingSenderId);
        store->remove(kPendingSenderName);
        store->setBool(kHasPendingNavigation, false);
        co_await QCoro::sleepFor(std::chrono::milliseconds(kPendingNavigationDelayMs));
        // Looked up after the pause and not before it, so a callback set while waiting is the one
        // that gets called.
        const NavigationCallback& callback = navigationCallback();
        if (!callback) {
            Logger::info(QStringLiteral("❌ UNIFIED: Navigation callback still not ready even after delay"));
            co_return;
        }
        Logger::info(QStringLiteral("✅ UNIFIED: Executing pending navigation"));
        callback(*conversationId, *senderId, senderName);
    } catch (...) {
        Logger::error(QStringLiteral("❌ UNIFIED: Error checking pending navigation: ") + failureText(std::current_exception()));
    }
}

// --- grouped notifications --------------------------------------------------

QCoro::Task<void> NotificationService::showGroupedNotification(QString conversationId, QString messageText,
                                                               QString senderId, QString senderName)
{
    QStringList texts;   // a named list: g++ 12 cannot keep a braced list across co_await
    texts.append(std::move(messageText));
    co_await showGroupedNotifications(std::move(conversationId), std::move(texts), std::move(senderId),
                                      std::move(senderName));
}

qint64 NotificationService::reserveNotificationTimes(int count)
{
    // Ids come from the millisecond a notification is made; notifications
    // made together each take the next free millisecond, so that none
    // replaces another.
    static qint64 lastUsed = 0;
    // Takes the clock or the next unused millisecond, whichever is later. At 1000 with count 3 it
    // returns 1000 and keeps 1002; another call within that millisecond gets 1003. The times go on
    // rising even if the clock is set back.
    const qint64 first = std::max(QDateTime::currentMSecsSinceEpoch(), lastUsed + 1);
    // A count below one still uses up one millisecond, so the next caller starts on a fresh value.
    lastUsed = first + std::max(count, 1) - 1;
    return first;
}

QCoro::Task<void> NotificationService::showGroupedNotifications(QString conversationId, QStringList messageTexts,
                                                                QString senderId, QString senderName)
{
    QList<Group> groups;  // a named list: g++ 12 cannot keep a braced list across co_await
    groups.append(Group{std::move(conversationId), std::move(messageTexts), std::move(senderId), std::move(senderName)});
    co_await showGroupedNotificationsTogether(std::move(groups));
}

QCoro::Task<void> NotificationService::showGroupedNotificationsTogether(QList<Group> groups)
{
    QList<ShownGroup> shown;
    // Groups without texts are left out here, because showRecorded takes the last text for the
    // summary and needs at least one.
    for (Group& group : groups)
        if (!group.messageTexts.isEmpty())
            shown.append(ShownGroup{std::move(group), {}, {}});
    if (shown.isEmpty())
        co_return;
    try {
        for (ShownGroup& entry : shown) {
            Logger::info(QStringLiteral("📱 NOTIFICATION: Attempting to create notification for conversation: ")
                         + entry.group.conversationId);
            Logger::error(QStringLiteral("❌ Android plugin not available - notifications may not work properly"));
            // Reserves one millisecond for each text; text i gets the id made from madeAt + i, so
            // a batch of three uses three neighbouring times.
            const qint64 madeAt = reserveNotificationTimes(int(entry.group.messageTexts.size()));
            for (qsizetype i = 0; i < entry.group.messageTexts.size(); ++i)
                entry.ids.append(individualId(madeAt + i));
        }
        // The bookkeeping of every group in one write.
        const auto store = preferences();
        // Comes before any showing, so a clearing that starts while the notifications are still
        // being shown already finds their ids. It also fills in the lines that the summaries need.
        recordShown(*store, shown);
    } catch (...) {
        // The write covers all groups, so its failure stops all of them; one error is logged for
        // each group that is not shown.
        for (qsizetype i = 0; i < shown.size(); ++i)
            Logger::error(QStringLiteral("❌ Failed to create local notification: ") + failureText(std::current_exception()));
        co_return;
    }
    for (const ShownGroup& entry : std::as_const(shown)) {
        // Each group has its own try block, so one that cannot be shown does not keep the
        // following ones back.
        try {
            co_await showRecorded(entry.group, entry.ids, entry.lines);
        } catch (...) {
            Logger::error(QStringLiteral("❌ Failed to create local notification: ") + failureText(std::current_exception()));
        }
    }
}

// Takes its arguments by value, so the coroutine owns them across its suspension. The ids must
// match the texts one for one.
QCoro::Task<void> NotificationService::showRecorded(Group group, QList<int> ids, QStringList lines)
{
    for (const int id : std::as_const(ids))
        Logger::info(QStringLiteral("📱 NOTIFICATION CREATE: Individual ID = %1").arg(id));
    Logger::info(QStringLiteral("📱 NOTIFICATION CREATE: Summary ID = %1").arg(summaryId(group.conversationId)));
    const auto local = notifications();
    if (!local)
        throw PlatformError("no local-notification service on this host");
    // Every notice of the group and its summary carry this same payload, so a tap on any of them
    // opens the same conversation.
    const QString payload = NotificationPayload{group.conversationId, group.senderId, group.senderName}.text();
    QList<LocalNotification> notices;
    for (qsizetype i = 0; i < group.messageTexts.size(); ++i)
        notices.append(messageNotification(ids.at(i), group.senderName, group.messageTexts.at(i), payload,
                                           group.conversationId));
    // The body comes from the newest text of this batch, the count and the inbox lines from the
    // conversation's whole stored list.
    notices.append(summaryNotification(group.conversationId, group.messageTexts.last(), group.senderName, payload, lines));
    // The messages and their summary are handed over in one call, as a single list.
    co_await local->showAll(notices);
    Logger::info(QStringLiteral("✅ Grouped notifications created for conversation: %1 (%2 messages)")
                     .arg(group.conversationId)
                     .arg(lines.size()));
}

QCoro::Task<void> NotificationService::showUngroupedNotification(QString conversationId, QString senderId,
                                                                 QString senderName, QString body)
{
    try {
        Logger::info(QStringLiteral("🔔 MINIMIZED NOTIFICATION: Creating notification for ") + senderName);
        const int id = individualId(reserveNotificationTimes(1));
        // Records the id alone and no text line, so this notification can be cleared with the
        // conversation but does not count in a later summary.
        preferences()->updateStringList(idsKey(conversationId), [&](QStringList list) {
            list.append(QString::number(id));
            return list;
        });
        Logger::info(QStringLiteral("📱 MINIMIZED NOTIFICATION CREATE: Individual ID = %1 tracked for conversation: %2")
                         .arg(id)
                         .arg(conversationId));
        const auto local = notifications();
        if (!local)
            throw PlatformError("no local-notification service on this host");
        // The empty last argument leaves out the tag and the group, while the payload still names
        // the conversation for the tap.
        LocalNotification single = messageNotification(id, senderName, body,
                                                       NotificationPayload{conversationId, senderId, senderName}.text(), {});
        single.groupKey.clear();
        co_await local->show(single);
        Logger::info(QStringLiteral("✅ MINIMIZED NOTIFICATION: Created notification for ") + senderName);
    } catch (...) {
        Logger::error(QStringLiteral("❌ MINIMIZED NOTIFICATION: Failed to create notification: ")
                      + failureText(std::current_exception()));
    }
}

QCoro::Task<bool> NotificationService::clearNotificationsForConversation(QString conversationId)
{
    try {
        Logger::info(QStringLiteral("🔔 Clearing notifications for conversation: ") + conversationId);
        const auto store = preferences();
        // These copies are what gets cancelled and later taken off the lists; entries recorded
        // after this point are left for the next clearing.
        const QStringList storedIds = store->getStringList(idsKey(conversationId)).value_or(QStringList());
        const QStringList storedLines = store->getStringList(messagesKey(conversationId)).value_or(QStringList());
        Logger::info(QStringLiteral("📋 Found %1 stored notification IDs").arg(storedIds.size()));
        const auto local = notifications();
        if (!storedIds.isEmpty()) {
            for (const QString& text : storedIds) {
                // Each id has its own try block, so an entry that is no number or a cancel that
                // fails does not stop the rest.
                try {
                    bool ok = false;
                    // toInt gives 0 for text that is no number, and 0 lies within the range of
                    // individualId, so the flag has to be checked.
                    const int id = text.toInt(&ok);
                    if (!ok)
                        throw PlatformError("not a notification id");
                    if (!local)
                        throw PlatformError("no local-notification service on this host");
                    co_await local->cancel(id, conversationId);
                    Logger::info(QStringLiteral("✅ BULLETPROOF: Directly cancelled notification ID: %1").arg(id));
                } catch (...) {
                    Logger::error(QStringLiteral("❌ BULLETPROOF: Error cancelling stored ID %1: %2")
                                      .arg(text, failureText(std::current_exception())));
                }
            }
            // The summary goes after the messages. Its id is computed and not read from the store,
            // and a failure here is ignored, as the clearing goes on either way.
            try {
                if (local)
                    co_await local->cancel(summaryId(conversationId), conversationId);
            } catch (...) {
            }
        }
        Logger::info(QStringLiteral("⚠️ Non-Android platform: Using individual notification clearing"));
        // The store does not tell which ids were shown with a tag, so every id is tried a second
        // time without one; this reaches those from showUngroupedNotification.
        co_await fallbackIndividualClearing(conversationId, storedIds);
        // Failed cancels were logged and do not change the answer: their ids leave the list too. A
        // missing store or a failed write gives false.
        if (!forgetCleared(*store, conversationId, storedIds, storedLines))
            throw PlatformError("the preferences could not be written");
        Logger::info(QStringLiteral("✅ NOTIFICATION CLEAR: All notifications cleared for conversation: ") + conversationId);
        co_return true;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error clearing notifications for conversation: ") + failureText(std::current_exception()));
        co_return false;
    }
}

QCoro::Task<void> NotificationService::fallbackIndividualClearing(QString conversationId, QStringList storedIds)
{
    if (storedIds.isEmpty()) {
        Logger::info(QStringLiteral("⚠️ FALLBACK: No stored IDs available for individual clearing"));
        co_return;
    }
    Logger::info(QStringLiteral("🔄 FALLBACK: Clearing %1 individual notifications").arg(storedIds.size()));
    const auto local = notifications();
    // Goes on past failures in the same way as the tagged pass, logging each one.
    for (const QString& text : storedIds) {
        try {
            bool ok = false;
            const int id = text.toInt(&ok);
            if (!ok)
                throw PlatformError("not a notification id");
            if (!local)
                throw PlatformError("no local-notification service on this host");
            // An empty tag is what ungrouped notifications were made with.
            const QString noTag;
            co_await local->cancel(id, noTag);
            Logger::info(QStringLiteral("✅ Cleared individual notification ID: %1").arg(id));
        } catch (...) {
            Logger::error(QStringLiteral("❌ Error clearing notification ID %1: %2").arg(text, failureText(std::current_exception())));
        }
    }
    Q_UNUSED(conversationId);
}

QCoro::Task<void> NotificationService::triggerNotificationRefresh()
{
    Logger::info(QStringLiteral("🔄 NOTIFICATION REFRESH: Forcing Android to refresh notification state..."));
    Logger::info(QStringLiteral("⚠️ REFRESH: Not on Android platform, skipping notification refresh"));
    co_return;
}

// --- push token -------------------------------------------------------------

QCoro::Task<QString> NotificationService::deviceIdentifier(std::shared_ptr<yorv::platform::Preferences> store,
                                                           QString token)
{
    // A stored identifier wins over the token passed in, so a refreshed token updates this
    // installation's row instead of adding another.
    if (const std::optional<QString> existing = store->getString(kDeviceIdentifier)) {
        Logger::info(QStringLiteral("📱 Using existing device identifier"));
        co_return *existing;
    }
    // The first eight characters become part of the identifier, so a shorter token is refused
    // before anything is stored.
    if (token.size() < 8)
        throw PlatformError("the push token is too short for a device identifier");
    // A token beginning "abcdefgh" at millisecond 1700000000000 gives
    // "desktop_1700000000000_abcdefgh". The time keeps apart installations whose tokens begin
    // alike.
    const QString made = kClientKind + u'_' + QString::number(QDateTime::currentMSecsSinceEpoch()) + u'_' + token.left(8);
    store->setString(kDeviceIdentifier, made);
    Logger::info(QStringLiteral("🆕 Generated new device identifier"));
    co_return made;
}

QCoro::Task<void> NotificationService::saveTokenToBackend(QString token)
{
    using yorv::backend::QueryBuilder;
    try {
        const std::optional<QString> userId = signedInUserId();
        // A token can arrive while nobody is signed in; it is not kept for later, since
        // initNotifications registers the current one again after a sign-in.
        if (!userId) {
            Logger::info(QStringLiteral("⚠️ Cannot save FCM token: No authenticated user"));
            co_return;
        }
        // The user is fixed here for all the requests below, so an account change during one of
        // the waits does not mix two users' rows.
        const QString u = *userId;
        Logger::info(QStringLiteral("💾 ROBUST TOKEN SAVE: Starting for user: ") + u);
        const auto store = preferences();
        const QString device = co_await deviceIdentifier(store, token);
        const auto& client = yorv::backend::SupabaseClient::instance();
        const QString devices = QStringLiteral("user_devices");

        Logger::info(QStringLiteral("🧹 AGGRESSIVE CLEANUP: Deleting ALL old tokens for this user..."));
        // Deletes this user's rows for other device identifiers, which leaves the user with one
        // registered device. The current device's row is spared and left to the upsert.
        const QueryBuilder others =
            client.from(devices).remove().eq(QStringLiteral("user_id"), u).neq(QStringLiteral("device_identifier"), device);
        const auto cleanup = co_await others.execute();
        // A failed clean-up is only logged, because the new token can be saved regardless.
        if (cleanup.ok())
            Logger::info(QStringLiteral("✅ All old tokens deleted for user (keeping only current device)"));
        else
            Logger::info(QStringLiteral("⚠️ Cleanup warning (may not exist): ") + cleanup.error().toString());

        Logger::info(QStringLiteral("💾 Upserting device token..."));
        // The second argument names the columns that identify a row: if this user and device have
        // one it is overwritten, otherwise a row is added.
        const QueryBuilder upsert = client.from(devices).upsert(deviceRow(u, token, device), QStringLiteral("user_id,device_identifier"));
        const auto saved = co_await upsert.execute();
        // Unlike the clean-ups this request has to succeed; a failure jumps to the catch below,
        // and the profile is not touched.
        throwIfFailed(saved);
        Logger::info(QStringLiteral("✅ Device token saved successfully"));

        Logger::info(QStringLiteral("🧹 Cleaning up invalid tokens..."));
        // Limited to this user's rows. The row just saved has the status "active", so it does not
        // match.
        const QueryBuilder invalidRows = client.from(devices).remove().eq(QStringLiteral("user_id"), u).eq(
            QStringLiteral("token_status"), QStringLiteral("invalid"));
        const auto invalid = co_await invalidRows.execute();
        if (invalid.ok())
            Logger::info(QStringLiteral("✅ Invalid tokens cleaned"));
        else
            Logger::info(QStringLiteral("⚠️ Invalid token cleanup skipped (may not exist): ") + invalid.error().toString());

        // The profile holds a copy of the token beside the device row, so clearToken has to empty
        // both places.
        const QueryBuilder profileUpdate =
            client.from(QStringLiteral("profiles")).update(tokenColumn(token)).eq(QStringLiteral("id"), u);
        const auto profile = co_await profileUpdate.execute();
        if (profile.ok())
            Logger::info(QStringLiteral("✅ Profiles table updated"));
        else
            Logger::info(QStringLiteral("⚠️ Profile update warning: ") + profile.error().toString());
        Logger::info(QStringLiteral("✅ ROBUST TOKEN SAVE: Complete for user: ") + u);
    } catch (...) {
        // Callers are not told of a failure: both the set-up and the refresh handler carry on
        // after it.
        Logger::error(QStringLiteral("❌ Error saving FCM token: ") + failureText(std::current_exception()));
    }
}

QCoro::Task<void> NotificationService::clearToken()
{
    using yorv::backend::QueryBuilder;
    try {
        // Read before the first suspension, so a sign-out that completes meanwhile does not change
        // whose rows are cleared.
        const std::optional<QString> userId = signedInUserId();
        const auto messaging = push();
        if (!messaging)
            throw PlatformError("no push messaging on this host");
        // The token is needed to find rows by its value. If the client throws here, nothing has
        // been cleared yet.
        const std::optional<QString> token = co_await messaging->getToken();
        Logger::info(QStringLiteral("🗑️ Clearing FCM token from Supabase for user: ") + userId.value_or(QStringLiteral("none")));
        const auto& client = yorv::backend::SupabaseClient::instance();
        const QString profiles = QStringLiteral("profiles");
        const QString devices = QStringLiteral("user_devices");
        const QString tokenColumnName = QStringLiteral("fcm_token");
        // Matches by token and not by user, so it also covers other accounts that still carry this
        // device's token. Without a token just the user's own rows are cleared below.
        if (token) {
            const QueryBuilder profilesWithToken = client.from(profiles).update(tokenColumn(std::nullopt)).eq(tokenColumnName, *token);
            const auto profilesCleared = co_await profilesWithToken.execute();
            // Each request has to succeed before the next one starts; the first failure ends the
            // sequence with the earlier ones already done.
            throwIfFailed(profilesCleared);
            Logger::info(QStringLiteral("✅ Cleared FCM token from all profiles"));
            const QueryBuilder devicesWithToken = client.from(devices).remove().eq(tokenColumnName, *token);
            const auto devicesCleared = co_await devicesWithToken.execute();
            throwIfFailed(devicesCleared);
            Logger::info(QStringLiteral("✅ Cleared FCM token from user_devices table"));
        }
        // Matches by user, which also removes rows with a different token, including those of the
        // user's other devices. It is skipped when nobody is signed in.
        if (userId) {
            const QueryBuilder ownProfile = client.from(profiles).update(tokenColumn(std::nullopt)).eq(QStringLiteral("id"), *userId);
            const auto profileCleared = co_await ownProfile.execute();
            throwIfFailed(profileCleared);
            const QueryBuilder ownDevices = client.from(devices).remove().eq(QStringLiteral("user_id"), *userId);
            const auto devicesCleared = co_await ownDevices.execute();
            throwIfFailed(devicesCleared);
            Logger::info(QStringLiteral("✅ Cleared all tokens for user: ") + *userId);
        }
        Logger::info(QStringLiteral("✅ FCM token cleanup completed successfully"));
        // Reached only when every request above went through. The next initNotifications then does
        // the full set-up with new receivers instead of only saving the token.
        m_isInitialized = false;
        Logger::info(QStringLiteral("🔄 Reset initialization flag for clean account switch"));
    } catch (...) {
        // The failure is logged and not passed on, so a caller that is signing out can finish
        // doing so.
        Logger::error(QStringLiteral("❌ Error clearing FCM token: ") + failureText(std::current_exception()));
    }
}
