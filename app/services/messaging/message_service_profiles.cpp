/*
 * Makes local users of a batch of sender ids. Control runs from ensureSenderProfiles, which picks
 * the ids worth asking for, to fetchAndUpdateProfiles, which calls fetchProfilesOnce and then
 * itself with the ids still missing, and ends in createFallbackProfile for those left after the
 * last attempt. The steps hand each other the list of missing ids, the attempt number and the
 * account's run; nothing is kept in the service between calls. Failures are logged rather than
 * passed on, so a sender without a profile does not stop the caller.
 */
#include "services/messaging/message_service.h"

#include "backend/supabase_client.h"
#include "services/store/database_service.h"
#include "utils/clock.h"
#include "utils/failure_text.h"
#include "utils/id_chunks.h"
#include "utils/logger.h"

// The senders of received rows as local users: their profiles fetched from
// the backend (with retries), or a fallback when they cannot be; each step
// after a wait, and each write, only while the run's account is current.
// The senders of rows stored together are read together, a hundred a request.

namespace {

// A name that a fallback or an earlier client left: read again from the backend.
bool isGenericName(const QString& name)
{
    return name == QLatin1String("User") || name.startsWith(QLatin1String("user_"));
}

// The local user a backend profile row makes.
DatabaseService::ContactName contactOf(const QString& senderId, const QJsonObject& profile)
{
    const QString displayName = profile.value(QStringLiteral("display_name")).toString();
    const QString username = profile.value(QStringLiteral("username")).toString();
    // The first name that is not empty wins. With display_name "" and username "ana" the name is
    // "ana"; with both empty, the id "3f2a9c1e-77" gives "User 3f2a9c1e".
    const QString name = !displayName.isEmpty() ? displayName
                         : !username.isEmpty() ? username
                                               : QStringLiteral("User ") + senderId.left(8);
    // Tests for a string, not for a non-empty one: an absent or null username becomes "user_" and
    // the whole id, while a username that is there is stored as it came.
    const QString storedUsername = profile.value(QStringLiteral("username")).isString()
                                       ? username
                                       : QStringLiteral("user_") + senderId;
    return DatabaseService::ContactName{name, senderId, storedUsername};
}

} // namespace

// Asks the backend only for senders that are unknown here or carry a generic name, so a batch of
// well-known senders costs one local read. The call returns after the retries and fallbacks are
// through, and an exception ends in the log.
QCoro::Task<void> MessageService::ensureSenderProfiles(QStringList senderIds, AccountRun run)
{
    QPointer<MessageService> self(this);
    try {
        const QHash<QString, User> known = co_await m_databaseService->getUsersByIds(senderIds);
        if (outlived(self, run))
            co_return;
        QStringList wanted;
        for (const QString& senderId : std::as_const(senderIds)) {
            const auto existing = known.constFind(senderId);
            if (existing == known.cend()) {
                wanted.append(senderId);
                continue;
            }
            Logger::info(QStringLiteral("👤 Sender known locally: %1").arg(existing->displayName));
            if (isGenericName(existing->displayName)) {
                Logger::info(QStringLiteral("🔄 Attempting to update generic profile with real data"));
                wanted.append(senderId);
            }
        }
        if (!wanted.isEmpty())
            co_await fetchAndUpdateProfiles(wanted, 0, run);
    } catch (...) {
        Logger::info(QStringLiteral("❌ Complete profile fetch failure for %1: %2")
                         .arg(senderIds.join(QStringLiteral(", ")), failureText(std::current_exception())));
    }
}

// One pass over the ids; the answer is those to ask for again. A chunk that fails adds its own ids
// to missing and the next chunk still goes out. An empty answer has two meanings, everything
// fetched or the account ended, and the caller stops on both.
QCoro::Task<QStringList> MessageService::fetchProfilesOnce(QStringList senderIds, int attempt, AccountRun run)
{
    QPointer<MessageService> self(this);
    QStringList missing;
    QList<DatabaseService::ContactName> fetched;
    for (const QStringList& chunk : IdChunks::of(senderIds)) {
        for (const QString& senderId : chunk)
            Logger::info(QStringLiteral("🔍 Fetching sender profile from Supabase (attempt %1): %2").arg(attempt + 1).arg(senderId));
        // Taken anew for each chunk: the client may have changed while the last request was
        // awaited.
        yorv::backend::SupabaseClient* backend = client();
        if (!backend) {
            Logger::info(QStringLiteral("❌ Profile fetch failed (attempt %1): no backend client").arg(attempt + 1));
            missing += chunk;
            continue;
        }
        yorv::backend::QueryBuilder query = backend->from(QStringLiteral("profiles"))
                                                .select(QStringLiteral("id,username,display_name"))
                                                .in(QStringLiteral("id"), chunk);
        const yorv::backend::Result<QJsonArray> answer = co_await guardedReadAll(
            QStringLiteral("fetch_sender_profiles"), std::move(query), QStringLiteral("id"), 3, std::chrono::seconds(10),
            chunk.size());
        // Signed out, or another account signed in, while the profiles were
        // fetched: nothing of them is kept.
        if (outlived(self, run))
            co_return {};
        if (!answer.ok()) {
            Logger::info(QStringLiteral("❌ Profile fetch failed (attempt %1): Profile fetch failed: %2")
                             .arg(attempt + 1)
                             .arg(answer.error().message));
            missing += chunk;
            continue;
        }
        // Looked up by id, because the answer may come in another order and may leave out ids that
        // have no row.
        QHash<QString, QJsonObject> profiles;
        for (const QJsonValue& row : answer.value())
            profiles.insert(row.toObject().value(QStringLiteral("id")).toString(), row.toObject());
        for (const QString& senderId : chunk) {
            const auto profile = profiles.constFind(senderId);
            if (profile == profiles.cend()) {
                Logger::info(QStringLiteral("❌ Profile fetch failed (attempt %1): no profile of %2").arg(attempt + 1).arg(senderId));
                missing.append(senderId);
            } else {
                fetched.append(contactOf(senderId, *profile));
            }
        }
    }
    if (fetched.isEmpty())
        co_return missing;
    try {
        // One write for the profiles of all chunks. If it throws, each fetched id goes back to
        // missing, since nothing proves that it was stored; a false answer is not retried.
        const bool written = co_await m_databaseService->upsertContactsOf(run.userId, fetched);
        for (const DatabaseService::ContactName& contact : std::as_const(fetched))
            if (written)
                Logger::info(QStringLiteral("✅ User profile saved: %1 -> %2").arg(contact.id, contact.displayName));
    } catch (...) {
        Logger::info(QStringLiteral("❌ Profile fetch failed (attempt %1): %2").arg(attempt + 1).arg(failureText(std::current_exception())));
        for (const DatabaseService::ContactName& contact : std::as_const(fetched))
            missing.append(contact.id);
    }
    co_return missing;
}

// Calls itself with the ids still missing. Attempts 0 to 4 are followed by waits of 1, 2, 4, 8 and
// 16 seconds, 31 in all; when attempt 5, the sixth, still leaves ids missing, they get fallback
// profiles.
QCoro::Task<void> MessageService::fetchAndUpdateProfiles(QStringList senderIds, int attempt, AccountRun run)
{
    QPointer<MessageService> self(this);
    const QStringList missing = co_await fetchProfilesOnce(senderIds, attempt, run);
    if (missing.isEmpty() || outlived(self, run))
        co_return;
    if (attempt > 4) {
        Logger::info(QStringLiteral("⚠️ Profile fetch gave up after %1 attempts - creating fallback profile").arg(attempt + 1));
        for (const QString& senderId : missing) {
            co_await createFallbackProfile(senderId, run);
            if (outlived(self, run))
                co_return;
        }
        co_return;
    }
    // Those the backend did not give are asked for again together.
    const qint64 waitMs = (1LL << attempt) * 1000;
    Logger::info(QStringLiteral("⏳ Retrying in %1ms...").arg(waitMs));
    co_await Clock::current()->sleepFor(std::chrono::milliseconds(waitMs));
    if (!outlived(self, run))
        co_await fetchAndUpdateProfiles(missing, attempt + 1, run);
}

// Tries two made-up profiles in turn, the second only when storing the first threw. A failure of
// both is logged and the caller goes on with the next sender.
QCoro::Task<void> MessageService::createFallbackProfile(QString senderId, AccountRun run)
{
    const QString shortId = senderId.size() < 9 ? senderId : senderId.left(8);
    // A co_await is not allowed inside a catch block, so the handler only notes the failure and
    // the second write is made after it.
    bool failed = false;
    try {
        const bool written = co_await m_databaseService->upsertContactOf(
            run.userId, QStringLiteral("Contact ") + shortId, senderId, QStringLiteral("contact_") + shortId);
        if (written)
            Logger::info(QStringLiteral("✅ Meaningful fallback profile created: %1 -> Contact %2").arg(senderId, shortId));
    } catch (...) {
        Logger::info(QStringLiteral("❌ Failed to create fallback profile: %1").arg(failureText(std::current_exception())));
        failed = true;
    }
    if (!failed)
        co_return;
    // The username takes the whole id here: two ids that share their first eight characters share
    // a "contact_" username, but not an "unknown_" one.
    try {
        const bool written = co_await m_databaseService->upsertContactOf(
            run.userId, QStringLiteral("Unknown Contact"), senderId, QStringLiteral("unknown_") + senderId);
        if (written)
            Logger::info(QStringLiteral("⚠️ Minimal fallback profile created"));
    } catch (...) {
        Logger::info(QStringLiteral("💥 Complete profile creation failure: %1").arg(failureText(std::current_exception())));
    }
}

