// The cost of one text encryption by a fresh EncryptionService, including the
// look-up of the peer's published key on the local backend and the key
// derivation, against the bare backend read of that key row in the same run.
#include "bench/support/bench_support.h"
#include "backend/supabase_client.h"
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "plugins/preferences/json_preferences.h"
#include "plugins/secure_storage/in_memory_secure_storage.h"
#include "services/identity/encryption_service.h"
#include "services/identity/secure_session_store.h"
#include "yorv_login/core/yorv_auth_service.h"

#include "tests/plugins/run_task.h"
#include "tests/support/local_backend_process.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using yorv::backend::SupabaseClient;
using yorv::test::runThrowing;

// Compares encrypting one short message through a newly made service with a plain query for the
// recipient's key row. main() prepares the state once and in order: storage folder and providers,
// local server, client, two users with keys, and a conversation they share. The benchmarks then
// find the user ids through a global pointer and use the same client singleton, so both send their
// requests to the same server.
struct Peers {
    QString senderId;
    QString recipientId;
};

// Points at a local of main(), so it is valid only while main() runs the benchmarks, and null
// before that.
Peers* g_peers = nullptr;

QString uniqueName(const char* prefix)
{
    // The Id128 form is 32 hex digits without dashes; the first ten are kept, so "br" gives a
    // 12-character name.
    return QString::fromLatin1(prefix) + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

AuthUser registerWithKeys(YorvAuthService& auth, const QString& name)
{
    const AuthResult result = runThrowing(auth.registerWithUsername(name, QStringLiteral("bench-pw-1")));
    if (!result.success || !result.user)
        throw std::runtime_error("registration failed: " + result.toString().toStdString());
    // This service lives only until the function returns. The benchmark's new instances therefore
    // depend on keys kept outside the object.
    EncryptionService keys;
    runThrowing(keys.generateUserKeys(result.user->id));
    return *result.user;
}

// Keys are readable only between users who share a conversation.
void shareConversation(const Peers& peers)
{
    auto create = SupabaseClient::instance()
                      .from(QStringLiteral("conversations"))
                      .insert(QJsonObject{{QStringLiteral("is_group"), false}})
                      .select(QStringLiteral("id"))
                      .single()
                      .execute();
    const auto conversation = runThrowing(std::move(create));
    // Two kinds of failure are covered: runThrowing() deals with the task itself, while a refusal
    // by the backend comes back as a result that is not ok.
    if (!conversation.ok())
        throw std::runtime_error("conversation: " + conversation.error().toString().toStdString());
    const QString id = conversation->object().value(QStringLiteral("id")).toString();
    const QJsonArray rows{
        QJsonObject{{QStringLiteral("conversation_id"), id}, {QStringLiteral("user_id"), peers.senderId}},
        QJsonObject{{QStringLiteral("conversation_id"), id}, {QStringLiteral("user_id"), peers.recipientId}}};
    auto join = SupabaseClient::instance().from(QStringLiteral("participants")).insert(rows).execute();
    const auto participants = runThrowing(std::move(join));
    if (!participants.ok())
        throw std::runtime_error("participants: " + participants.error().toString().toStdString());
}

void BM_TextEncryptionWithKeyLookup(benchmark::State& state)
{
    for (auto _ : state) {
        // A fresh instance and conversation: nothing cached, so the peer's key
        // is fetched and the shared key derived again.
        EncryptionService service;
        // Not the id of the conversation stored by shareConversation(), but a new one for each
        // pass.
        const QString conversation = QUuid::createUuid().toString(QUuid::WithoutBraces);
        EncryptedData sealed = runThrowing(service.encryptMessage(
            QStringLiteral("Hello, this is a short chat message 👋"), g_peers->senderId, g_peers->recipientId,
            conversation));
        benchmark::DoNotOptimize(sealed);
    }
}

void BM_BareKeyRowRead(benchmark::State& state)
{
    for (auto _ : state) {
        // Filters on the recipient's active key, the same user whose key the encryption above
        // needs. No ratio is computed here; the two reported times are compared by the reader.
        auto query = SupabaseClient::instance()
                         .from(QStringLiteral("user_public_keys"))
                         .select(QStringLiteral("public_key,key_version"))
                         .eq(QStringLiteral("user_id"), g_peers->recipientId)
                         .eq(QStringLiteral("is_active"), true)
                         .execute();
        auto rows = runThrowing(std::move(query));
        benchmark::DoNotOptimize(rows);
    }
}

// Iterations are added until about one second has been measured; at 2 ms each that is some 500.
BENCHMARK(BM_TextEncryptionWithKeyLookup)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_BareKeyRowRead)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    // Set before any service is made, so that files go to the temporary folder, which is removed
    // when main() returns.
    yorv::platform::AppFolders::setOverride(folder.path());
    auto& registry = yorv::platform::PlatformRegistry::instance();
    // Secrets stay in this process's memory and out of the system's key store. The providers are
    // registered before the session store and services are created.
    registry.provide<yorv::platform::SecureStorage>(std::make_shared<yorv::plugins::InMemorySecureStorage>());
    registry.provide<yorv::platform::Preferences>(
        std::make_shared<yorv::plugins::JsonPreferences>(folder.filePath(QStringLiteral("prefs.json"))));

    yorv::test::LocalBackendProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(server.errorText()));
        return 1;
    }
    yorv::backend::SupabaseOptions options;
    options.url = QUrl(server.url());
    options.anonKey = server.anonKey();
    options.sessionStore = std::make_shared<SecureSessionStore>();
    runThrowing(SupabaseClient::initialize(options));

    YorvAuthService auth;
    Peers peers;
    peers.recipientId = registerWithKeys(auth, uniqueName("br")).id;
    peers.senderId = registerWithKeys(auth, uniqueName("bs")).id;
    shareConversation(peers);
    // Set only after both users and their shared conversation exist, since the benchmarks use the
    // pointer without testing it.
    g_peers = &peers;

    const int result = yorv::bench::runBenchmarks(argc, argv);
    // The client is shut down while the server and the folder still exist; both are destroyed on
    // return.
    SupabaseClient::shutdown();
    return result;
}
