#include "services/messaging/message_service.h"

#include "backend/supabase_client.h"
#include "services/store/database_service.h"
#include "utils/failure_text.h"
#include "utils/logger.h"

#include <QCoroTimer>

// The sender of a received row as a local user: its profile fetched from
// the backend (with retries), or a fallback when it cannot be.

QCoro::Task<void> MessageService::ensureSenderProfile(QString senderId)
{
    QPointer<MessageService> self(this);
    try {
        const std::optional<User> existing = co_await m_databaseService->getUserById(senderId);
        if (!self)
            co_return;
        if (existing) {
            const QString name = existing->displayName;
            Logger::info(QStringLiteral("👤 Sender known locally: %1").arg(name));
            if (name == QLatin1String("User") || name.startsWith(QLatin1String("user_"))) {
                Logger::info(QStringLiteral("🔄 Attempting to update generic profile with real data"));
                co_await fetchAndUpdateProfile(senderId, 0);
            }
            co_return;
        }
        co_await fetchAndUpdateProfile(senderId, 0);
    } catch (...) {
        Logger::info(QStringLiteral("❌ Complete profile fetch failure for %1: %2").arg(senderId, failureText(std::current_exception())));
    }
}

QCoro::Task<void> MessageService::fetchAndUpdateProfile(QString senderId, int attempt)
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
        if (!result.ok())
            throw std::runtime_error(("Profile fetch failed: " + result.error().message).toStdString());
        if (!self)
            co_return;
        const QJsonObject profile = result.value().toObject();
        const QString displayName = profile.value(QStringLiteral("display_name")).toString();
        const QString username = profile.value(QStringLiteral("username")).toString();
        QString name = !displayName.isEmpty() ? displayName
                       : !username.isEmpty() ? username
                                             : QStringLiteral("User ") + senderId.left(8);
        const QString storedUsername = profile.value(QStringLiteral("username")).isString()
                                           ? username
                                           : QStringLiteral("user_") + senderId;
        co_await m_databaseService->upsertUser(name, senderId, storedUsername);
        Logger::info(QStringLiteral("✅ User profile saved: %1 -> %2").arg(senderId, name));
    } catch (...) {
        Logger::info(QStringLiteral("❌ Profile fetch failed (attempt %1): %2").arg(attempt + 1).arg(failureText(std::current_exception())));
        failed = true;
    }
    if (!failed || !self)
        co_return;
    if (attempt > 4) {
        Logger::info(QStringLiteral("⚠️ Profile fetch gave up after %1 attempts - creating fallback profile").arg(attempt + 1));
        co_await createFallbackProfile(senderId);
        co_return;
    }
    const qint64 waitMs = (1LL << attempt) * 1000;
    Logger::info(QStringLiteral("⏳ Retrying in %1ms...").arg(waitMs));
    co_await QCoro::sleepFor(std::chrono::milliseconds(waitMs));
    if (self)
        co_await fetchAndUpdateProfile(senderId, attempt + 1);
}

QCoro::Task<void> MessageService::createFallbackProfile(QString senderId)
{
    const QString shortId = senderId.size() < 9 ? senderId : senderId.left(8);
    bool failed = false;
    try {
        co_await m_databaseService->upsertUser(QStringLiteral("Contact ") + shortId, senderId,
                                               QStringLiteral("contact_") + shortId);
        Logger::info(QStringLiteral("✅ Meaningful fallback profile created: %1 -> Contact %2").arg(senderId, shortId));
    } catch (...) {
        Logger::info(QStringLiteral("❌ Failed to create fallback profile: %1").arg(failureText(std::current_exception())));
        failed = true;
    }
    if (!failed)
        co_return;
    try {
        co_await m_databaseService->upsertUser(QStringLiteral("Unknown Contact"), senderId,
                                               QStringLiteral("unknown_") + senderId);
        Logger::info(QStringLiteral("⚠️ Minimal fallback profile created"));
    } catch (...) {
        Logger::info(QStringLiteral("💥 Complete profile creation failure: %1").arg(failureText(std::current_exception())));
    }
}

