/*
 * Gives a message sender a local contact row with a name to show, read from the backend's profiles
 * table or made up from the sender's id. ensureSenderProfile sorts out the cases that need no
 * fetch and hands the rest to fetchAndUpdateProfile, which calls itself after each failed attempt
 * and ends in createFallbackProfile. The owner's id travels along the whole way, because the
 * coroutines can be suspended for many seconds and the store may belong to another account by
 * then.
 */
#include "background/background_sender_profiles.h"

#include "backend/supabase_client.h"
#include "services/identity/supabase_query_service.h"
#include "services/messaging/receive_steps.h"
#include "services/store/database_service.h"
#include "utils/failure_text.h"
#include "utils/logger.h"

#include <QCoroTimer>
#include <QJsonObject>

namespace {

// A missing key, a JSON null and a value of another type all give an empty string, so the choice
// of a name needs only isEmpty() tests.
QString textOf(const QJsonObject& row, const QString& key)
{
    const QJsonValue value = row.value(key);
    return value.isString() ? value.toString() : QString();
}

} // namespace

// The comparison is case-sensitive, and "User" must be the whole name: "user_42" is generic,
// "Userton" is not. "Unknown Contact", the last fallback of createFallbackProfile, matches too, so
// a later call tries the backend again.
bool BackgroundSenderProfiles::isGenericName(const QString& displayName)
{
    return displayName == QLatin1String("User") || displayName.startsWith(QLatin1String("user_"))
           || displayName.startsWith(QLatin1String("Unknown"));
}

QString BackgroundSenderProfiles::shortId(const QString& senderId)
{
    return senderId.size() <= 8 ? senderId : senderId.left(8);
}

QCoro::Task<void> BackgroundSenderProfiles::ensureSenderProfile(QString senderId, DatabaseService* database,
                                                                QString currentUserId) const
{
    try {
        // The run's own user is not a contact, so nothing is read or written for it.
        if (senderId == currentUserId) {
            Logger::info(QStringLiteral("👤 Skipping profile fetch for current user: ") + senderId);
            co_return;
        }
        const std::optional<User> existing = co_await database->getUserById(senderId);
        if (existing) {
            Logger::info(QStringLiteral("👤 User already exists locally: ") + existing->displayName);
            // A generic name falls through to the fetch just as a missing row does; a real name is
            // never overwritten from here.
            if (!isGenericName(existing->displayName))
                co_return;
            Logger::info(QStringLiteral("🔄 Attempting to update generic profile with real data"));
        }
        co_await fetchAndUpdateProfile(senderId, database, currentUserId, 0);
    } catch (...) {
        // Also catches a failing local lookup, in which case no fetch is started, and what the
        // account checks between attempts throw.
        Logger::error(QStringLiteral("❌ Complete profile fetch failure for %1: %2")
                          .arg(senderId, failureText(std::current_exception())));
    }
}

QCoro::Task<bool> BackgroundSenderProfiles::accountEnded(DatabaseService* database, QString owner, QString senderId)
{
    const bool current = co_await ReceiveSteps::accountIsCurrent(database, owner);
    if (current)
        co_return false;
    Logger::info(QStringLiteral("⏹️ Profile of %1 not kept: the account of this run has ended").arg(senderId));
    co_return true;
}

// Makes one attempt, then calls itself with retry + 1 if it failed. retry counts from 0, so with
// kMaxRetry at 5 the last attempt is the sixth. The strings are taken by value because the
// coroutine outlives the call that started it and needs its own copies across each suspension.
QCoro::Task<void> BackgroundSenderProfiles::fetchAndUpdateProfile(QString senderId, DatabaseService* database,
                                                                  QString owner, int retry) const
{
    Logger::info(QStringLiteral("🔍 Fetching sender profile from Supabase (attempt %1): %2").arg(retry + 1).arg(senderId));
    // Carries the outcome out of the try block: C++ allows no co_await inside a catch handler, so
    // the waiting and the fallback have to come after it.
    bool fetched = false;
    try {
        const yorv::backend::QueryBuilder query = yorv::backend::SupabaseClient::instance()
                                                      .from(QStringLiteral("profiles"))
                                                      .select(QStringLiteral("id, username, display_name"))
                                                      .eq(QStringLiteral("id"), senderId)
                                                      .single();
        std::optional<yorv::backend::Result<yorv::backend::RestResponse>> result =
            co_await SupabaseQueryService::withTimeout(query.execute(), m_queryTimeout);
        // An empty optional means the time ran out. Throwing turns that into an ordinary failed
        // attempt, logged and retried like a backend error.
        if (!result)
            throw std::runtime_error(
                QStringLiteral("the profile query took longer than %1 ms").arg(m_queryTimeout.count()).toStdString());
        const QJsonObject row = std::move(*result).valueOrThrow().data.toObject();
        const QJsonValue username = row.value(QStringLiteral("username"));
        const QString readName = textOf(row, QStringLiteral("username"));
        QString displayName = textOf(row, QStringLiteral("display_name"));
        // The name is display_name, else username, else one made from the id: sender
        // "1a2b3c4d-5e6f" without either becomes "User 1a2b3c4d".
        if (displayName.isEmpty())
            displayName = readName;
        if (displayName.isEmpty())
            displayName = QStringLiteral("User ") + shortId(senderId);
        // Built from the full id, not the short one, so two senders whose ids begin alike get
        // different usernames.
        const QString storedUsername = username.isString() ? readName : QStringLiteral("user_") + senderId;
        Logger::info(QStringLiteral("📋 Profile fetched successfully: %1 -> %2").arg(readName, displayName));
        // Written only while the run's account is still the store's.
        const bool written = co_await database->upsertContactOf(owner, displayName, senderId, storedUsername);
        if (written)
            Logger::info(QStringLiteral("✅ User profile saved: %1 -> %2").arg(senderId, displayName));
        else
            Logger::info(QStringLiteral("⏹️ Profile of %1 not kept: the account of this run has ended").arg(senderId));
        // Set even when the write was declined: the account has ended, and another attempt could
        // not change that.
        fetched = true;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Profile fetch failed (attempt %1): %2")
                          .arg(retry + 1)
                          .arg(failureText(std::current_exception())));
    }
    if (fetched)
        co_return;
    // Asked before both the fallback and the wait, so a run whose account has ended stops here.
    const bool endedAfterFetch = co_await accountEnded(database, owner, senderId);
    if (endedAfterFetch)
        co_return;
    if (retry >= kMaxRetry) {
        Logger::info(QStringLiteral("🔧 Creating meaningful fallback profile for: ") + senderId);
        co_await createFallbackProfile(senderId, database, owner);
        co_return;
    }
    // The wait doubles with each retry. With the default of 1 s it is 1, 2, 4, 8 and 16 s for
    // retry 0 to 4, 31 s in all; at retry 5 the fallback above is taken instead.
    const auto wait = m_firstRetryWait * (1 << retry);
    Logger::info(QStringLiteral("⏳ Retrying in %1ms...").arg(wait.count()));
    co_await QCoro::sleepFor(wait);
    // Asked again because the account may have changed during the sleep, which would make another
    // query useless.
    const bool endedAfterWait = co_await accountEnded(database, owner, senderId);
    if (endedAfterWait)
        co_return;
    co_await fetchAndUpdateProfile(senderId, database, owner, retry + 1);
}

// Tries two sets of values in turn. Neither failure leaves this method, so a caller can't tell
// from it whether a row exists.
QCoro::Task<void> BackgroundSenderProfiles::createFallbackProfile(QString senderId, DatabaseService* database,
                                                                  QString owner)
{
    const QString name = QStringLiteral("Contact ") + shortId(senderId);
    bool written = false;
    try {
        const QString username = QStringLiteral("contact_") + shortId(senderId);
        written = co_await database->upsertContactOf(owner, name, senderId, username);
        if (written)
            Logger::info(QStringLiteral("✅ Meaningful fallback profile created: %1 -> %2").arg(senderId, name));
        else
            Logger::info(QStringLiteral("⏹️ Profile of %1 not kept: the account of this run has ended").arg(senderId));
        // Returns after a declined write as well; only an exception leads to the second try.
        co_return;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to create fallback profile: ") + failureText(std::current_exception()));
    }
    try {
        const QString minimalName = QStringLiteral("Unknown Contact");
        // Name and username both differ from the first try, so the second write does not repeat
        // the values that just failed.
        const QString username = QStringLiteral("unknown_") + senderId;
        const bool written = co_await database->upsertContactOf(owner, minimalName, senderId, username);
        if (written)
            Logger::info(QStringLiteral("⚠️ Minimal fallback profile created"));
    } catch (...) {
        Logger::error(QStringLiteral("💥 Complete profile creation failure: ") + failureText(std::current_exception()));
    }
}
