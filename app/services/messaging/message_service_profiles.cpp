#include "services/messaging/message_service.h"

#include "backend/supabase_client.h"
#include "services/store/database_service.h"
#include "utils/clock.h"
#include "utils/failure_text.h"
#include "utils/logger.h"

#include <QCoroTimer>

// The sender of a received row as a local user: its profile fetched from
// the backend (with retries), or a fallback when it cannot be; each step
// after a wait, and each write, only while the run's account is current.

QCoro::Task<void> MessageService::ensureSenderProfile(QString senderId, AccountRun run)
{
    QPointer<MessageService> self(this);
    try {
        const std::optional<User> existing = co_await m_databaseService->getUserById(senderId);
        if (outlived(self, run))
            co_return;
        if (existing) {
            const QString name = existing->displayName;
            Logger::info(QStringLiteral("👤 Sender known locally: %1").arg(name));
            if (name == QLatin1String("User") || name.startsWith(QLatin1String("user_"))) {
                Logger::info(QStringLiteral("🔄 Attempting to update generic profile with real data"));
                co_await fetchAndUpdateProfile(senderId, 0, run);
            }
            co_return;
        }
        co_await fetchAndUpdateProfile(senderId, 0, run);
    } catch (...) {
        Logger::info(QStringLiteral("❌ Complete profile fetch failure for %1: %2").arg(senderId, failureText(std::current_exception())));
    }
}

QCoro::Task<void> MessageService::fetchAndUpdateProfile(QString senderId, int attempt, AccountRun run)
{
    QPointer<MessageService> self(this);
    Logger::info(QStringLiteral("🔍 Fetching sender profile from Supabase (attempt %1): %2").arg(attempt + 1).arg(senderId));
    bool failed = false;
    try {
        yorv::backend::SupabaseClient* backend = client();
        if (!backend)
            throw std::runtime_error("no backend client");
        const MessagingContext::RestCall call1 = [backend, senderId]() {
                return backend->from(QStringLiteral("profiles"))
                    .select(QStringLiteral("id,username,display_name"))
                    .eq(QStringLiteral("id"), senderId)
                    .single()
                    .execute();
            };
        const MessagingQueryResult result = co_await guarded(
            QStringLiteral("fetch_sender_profile"),
            call1,
            3, std::chrono::seconds(10));
        // Signed out, or another account signed in, while the profile was
        // fetched: nothing of it is kept.
        if (outlived(self, run))
            co_return;
        if (!result.ok())
            throw std::runtime_error(("Profile fetch failed: " + result.error().message).toStdString());
        const QJsonObject profile = result.value().toObject();
        const QString displayName = profile.value(QStringLiteral("display_name")).toString();
        const QString username = profile.value(QStringLiteral("username")).toString();
        QString name = !displayName.isEmpty() ? displayName
                       : !username.isEmpty() ? username
                                             : QStringLiteral("User ") + senderId.left(8);
        const QString storedUsername = profile.value(QStringLiteral("username")).isString()
                                           ? username
                                           : QStringLiteral("user_") + senderId;
        const bool written = co_await m_databaseService->upsertContactOf(run.userId, name, senderId, storedUsername);
        if (written)
            Logger::info(QStringLiteral("✅ User profile saved: %1 -> %2").arg(senderId, name));
    } catch (...) {
        Logger::info(QStringLiteral("❌ Profile fetch failed (attempt %1): %2").arg(attempt + 1).arg(failureText(std::current_exception())));
        failed = true;
    }
    if (!failed || outlived(self, run))
        co_return;
    if (attempt > 4) {
        Logger::info(QStringLiteral("⚠️ Profile fetch gave up after %1 attempts - creating fallback profile").arg(attempt + 1));
        co_await createFallbackProfile(senderId, run);
        co_return;
    }
    const qint64 waitMs = (1LL << attempt) * 1000;
    Logger::info(QStringLiteral("⏳ Retrying in %1ms...").arg(waitMs));
    co_await Clock::current()->sleepFor(std::chrono::milliseconds(waitMs));
    if (!outlived(self, run))
        co_await fetchAndUpdateProfile(senderId, attempt + 1, run);
}

QCoro::Task<void> MessageService::createFallbackProfile(QString senderId, AccountRun run)
{
    const QString shortId = senderId.size() < 9 ? senderId : senderId.left(8);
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
    try {
        const bool written = co_await m_databaseService->upsertContactOf(
            run.userId, QStringLiteral("Unknown Contact"), senderId, QStringLiteral("unknown_") + senderId);
        if (written)
            Logger::info(QStringLiteral("⚠️ Minimal fallback profile created"));
    } catch (...) {
        Logger::info(QStringLiteral("💥 Complete profile creation failure: %1").arg(failureText(std::current_exception())));
    }
}

