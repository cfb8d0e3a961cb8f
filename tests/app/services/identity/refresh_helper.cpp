// A second process of the application for the refresh race: shares the
// documents folder and the vault with the test, renews once and reports.
#include "backend/supabase_client.h"
#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "plugins/preferences/json_preferences.h"
#include "plugins/secure_storage/vault_secure_storage.h"
#include "services/identity/secure_session_store.h"
#include "services/identity/secure_token_manager.h"
#include "services/identity/token_refresh_service.h"
#include "tests/plugins/fixed_master_key.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

namespace {

// Arguments by position: 1 is the shared folder, 2 the backend address, 3 its key, 4 the user id.
// The list is taken by value, so the coroutine frame owns it across suspensions.
QCoro::Task<int> run(QStringList args)
{
    using namespace yorv;
    platform::AppFolders::setOverride(args.at(1));
    // The key is constant rather than generated, so another process using the same bytes can open
    // the same vault file.
    auto storage = std::make_shared<plugins::VaultSecureStorage>(
        QDir(args.at(1)).filePath(QStringLiteral("vault.bin")),
        std::make_shared<test::FixedMasterKey>(QByteArray(32, '\x5a')));
    platform::PlatformRegistry::instance().provide<platform::SecureStorage>(storage);
    backend::SupabaseOptions options;
    options.url = QUrl(args.at(2));
    options.anonKey = args.at(3);
    options.sessionStore = std::make_shared<SecureSessionStore>();
    co_await backend::SupabaseClient::initialize(options);
    const TokenRefreshResult result = co_await TokenRefreshService::refreshTokens(args.at(4));
    std::printf("success=%d\n", result.success ? 1 : 0);
    std::fflush(stdout);
    co_return result.success ? 0 : 1;
}

} // namespace

// Exit codes: 0 renewed, 1 refresh reported no success, 2 too few arguments, 3 an exception not
// derived from std::exception, 4 one that is, with its text printed.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5)
        return 2;
    int code = 3;
    try {
        // The list goes in as a parameter, which the coroutine frame keeps; a capture would live
        // in the temporary lambda object.
        code = QCoro::waitFor([](QStringList a) -> QCoro::Task<int> {
            try {
                co_return co_await run(a);
            } catch (const std::exception& error) {
                std::printf("error=%s\n", error.what());
                co_return 4;
            }
        }(args));
    } catch (...) {
    }
    return code;
}
