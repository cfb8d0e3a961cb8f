/*
 * Moves the local store over to the user who has signed in and tells waiting code when that is
 * done. The switch compares the store's current user with the given id, then either leaves the
 * store alone or records where message sync starts, empties the store, refreshes its state holders
 * and writes the new user. Both successful paths end by storing the id in a process-wide variable
 * and emitting a signal, which together release the coroutines waiting for that user.
 */
#include "providers/database_initializer.h"

#include "backend/supabase_client.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "providers/database_provider.h"
#include "services/messaging/sync_marks.h"
#include "services/store/database_service.h"
#include "utils/clock.h"
#include "utils/logger.h"

#include <QCoroSignal>

#include <exception>

namespace {

DatabaseService* g_service = nullptr;
// Empty until the first successful run; a later success replaces it and a failed switch leaves it
// as it was.
std::optional<QString> g_initializedUserId;

DatabaseService& service()
{
    return g_service ? *g_service : DatabaseService::instance();
}

QString describe(const std::optional<User>& user)
{
    return user ? user->username + QStringLiteral(" (") + user->id + QLatin1Char(')')
                : QStringLiteral("null");
}

// The id is stored before the signal goes out, so a slot that asks initializedUserId() already
// gets this user.
void markInitialized(const QString& userId)
{
    g_initializedUserId = userId;
    emit DatabaseInitializerEvents::instance().initialized(userId);
}

// Failure is only logged, because ref.scope() throws once the calling screen is gone and the
// switch must still go on to write the new user.
void invalidateStoreHolders(const ProviderRef& ref)
{
    try {
        ProviderScope& scope = ref.scope();
        scope.invalidate(chatsStreamProvider);
        scope.invalidate(messagesStreamProvider);
        scope.invalidate(currentDatabaseUserProvider);
    } catch (const std::exception& error) {
        Logger::info(QStringLiteral("ℹ️ Could not refresh the store's state holders: ")
                     + QString::fromUtf8(error.what()));
    }
}

} // namespace

DatabaseInitializerEvents& DatabaseInitializerEvents::instance()
{
    static DatabaseInitializerEvents* events = new DatabaseInitializerEvents();
    return *events;
}

// The parameters are taken by value because the coroutine suspends, and references to the caller's
// strings could dangle by the time it resumes.
QCoro::Task<void> DatabaseInitializer::initializeWithUser(QString displayName,
                                                          std::optional<QString> email,
                                                          ProviderRef ref, QString userId,
                                                          QString username, std::optional<QDateTime> signedInAt)
{
    try {
        DatabaseService& db = service();
        const std::optional<User> current = co_await db.getCurrentUser();
        Logger::info(QStringLiteral("👤 Current database user: ") + describe(current));
        Logger::info(QStringLiteral("👤 Signed-in user: ") + username + QStringLiteral(" (") + userId
                     + QLatin1Char(')'));

        // The store and the sync mark stay untouched here, but the user is still announced, since
        // whenInitialized() may be waiting in a process that has prepared nothing yet.
        if (current && current->id == userId) {
            Logger::info(QStringLiteral("ℹ️ Database already initialized for user: ") + username);
            markInitialized(userId);
            co_return;
        }

        Logger::info(QStringLiteral("🔄 Switching database user: ")
                     + (current ? describe(current) : QStringLiteral("none")) + QStringLiteral(" -> ")
                     + username + QStringLiteral(" (") + userId + QLatin1Char(')'));
        // The account's history on this installation starts with this
        // sign-in, whenever its first synchronisation can run.
        if (const auto preferences =
                yorv::platform::PlatformRegistry::instance().get<yorv::platform::Preferences>()) {
            // A time given by the caller wins, then the backend session's; the device clock is the
            // last resort.
            std::optional<QDateTime> since = signedInAt ? signedInAt : backendSignInTime();
            if (!since) {
                Logger::warning(QStringLiteral("⚠️ The session tells no sign-in time - starting from this device's time"));
                since = Clock::current()->now();
            }
            // Written before the reset and well before the user is announced, so whoever waits for
            // that signal finds the mark in place.
            SyncMarks::startAfresh(*preferences, userId, *since);
            Logger::info(QStringLiteral("🆕 FIRST LOGIN: Saved login timestamp, syncing from NOW onwards (no old messages)"));
        }

        co_await db.resetDatabase();
        // Comes after the reset so that the holders read the store again instead of keeping the
        // previous user's rows.
        invalidateStoreHolders(ref);
        co_await db.initializeCurrentUser(displayName, email, userId, username);
        Logger::info(QStringLiteral("✅ Database initialized for user: ") + username
                     + QStringLiteral(" (") + userId + QLatin1Char(')'));
        markInitialized(userId);
    } catch (const std::exception& error) {
        // Rethrown so the awaiting caller learns of it. When a step before markInitialized()
        // fails, nothing is emitted and waiters for this user go on waiting.
        Logger::debug(QStringLiteral("❌ Failed to initialize database: ") + QString::fromUtf8(error.what()));
        throw;
    }
}

std::optional<QDateTime> DatabaseInitializer::backendSignInTime()
{
    if (!yorv::backend::SupabaseClient::isInitialized())
        return std::nullopt;
    return SyncMarks::signInTimeOf(&yorv::backend::SupabaseClient::instance());
}

std::optional<QString> DatabaseInitializer::initializedUserId()
{
    return g_initializedUserId;
}

QCoro::Task<void> DatabaseInitializer::whenInitialized(QString userId)
{
    // Returns at once when the user is already prepared. Otherwise a signal for someone else only
    // starts another round: waiting for "b", an announcement of "a" changes nothing. The signal's
    // own value is checked too, because the stored id may already have moved on to "c" when this
    // resumes after "b".
    while (g_initializedUserId != userId) {
        const QString done =
            co_await qCoro(&DatabaseInitializerEvents::instance(), &DatabaseInitializerEvents::initialized);
        if (done == userId)
            break;
    }
}

void DatabaseInitializer::setDatabaseService(DatabaseService* service)
{
    // The pointer is not owned, and null brings back DatabaseService::instance(). A switch already
    // running keeps the service it took at its start.
    g_service = service;
}
