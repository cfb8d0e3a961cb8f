/*
 * Turns the running process into one messenger client in two steps: the first points the app's
 * folders at a directory and registers preferences and key storage, the second signs an account up
 * and prepares its profile, keys and store. The steps hand nothing to each other directly. They
 * meet in process-wide singletons (folder override, platform registry, backend client, database),
 * so the registrations have to be in place before the sign-in uses them.
 */
#include "messaging_bench_support.h"

#include "backend/supabase_client.h"
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "plugins/preferences/json_preferences.h"
#include "plugins/secure_storage/in_memory_secure_storage.h"
#include "services/identity/encryption_service.h"
#include "services/messaging/message_service_context.h"
#include "services/store/database_service.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>

#include <stdexcept>

namespace yorv::bench {

void setUpProcessClient(const QString& dataDir)
{
    QDir().mkpath(dataDir);
    yorv::platform::AppFolders::setOverride(dataDir);
    auto& registry = yorv::platform::PlatformRegistry::instance();
    registry.provide<yorv::platform::Preferences>(
        std::make_shared<yorv::plugins::JsonPreferences>(QDir(dataDir).filePath(QStringLiteral("preferences.json"))));
    registry.provide<yorv::platform::SecureStorage>(std::make_shared<yorv::plugins::InMemorySecureStorage>());
    MessagingContext::setLifecycleStateOverride(QStringLiteral("resumed"));
}

// The strings are taken by value because the coroutine frame has to own them across its
// suspensions; references to a caller's temporaries could dangle after the first co_await.
QCoro::Task<QString> signInProcessClient(QString url, QString anonKey, QString username)
{
    yorv::backend::SupabaseOptions options;
    options.url = QUrl(url);
    options.anonKey = anonKey;
    co_await yorv::backend::SupabaseClient::initialize(options);
    auto& client = yorv::backend::SupabaseClient::instance();
    const QString email = username + QStringLiteral("@yorv.chat");
    const QJsonObject metadata{{QStringLiteral("username"), username}};
    auto session = co_await client.auth().signUp(email, QStringLiteral("secret-pass"), metadata);
    if (!session.ok())
        throw std::runtime_error(session.error().toString().toStdString());
    const QString userId = session->user.id;
    const QJsonObject profile{{QStringLiteral("id"), userId},
                              {QStringLiteral("username"), username},
                              {QStringLiteral("display_name"), username}};
    // The answer is discarded, so a refused profile insert does not end the sign-in, unlike a
    // failed sign-up above.
    const yorv::backend::QueryBuilder insert = client.from(QStringLiteral("profiles")).insert(profile);
    (void)co_await insert.execute();
    EncryptionService keys;
    // Keys are generated just for a user that has none, so an existing set is kept.
    if (!co_await keys.hasUserKeys(userId))
        co_await keys.generateUserKeys(userId);
    co_await DatabaseService::instance().initializeCurrentUser(username, email, userId, username);
    co_return userId;
}

} // namespace yorv::bench
