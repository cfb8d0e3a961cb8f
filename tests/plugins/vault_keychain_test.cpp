#include "plugins/secure_storage/keychain_master_key.h"
#include "plugins/secure_storage/vault_secure_storage.h"

#include "platform/platform_error.h"
#include "tests/plugins/run_task.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

using yorv::plugins::KeychainMasterKey;
using yorv::plugins::VaultSecureStorage;
using yorv::test::runThrowing;

namespace {

// Whether the failure means "no usable keychain here" rather than a fault.
bool meansNoKeychain(const std::string& text)
{
    return text.find("no keychain service") != std::string::npos
           || text.find("D-Bus") != std::string::npos || text.find("locked") != std::string::npos
           || text.find("org.freedesktop") != std::string::npos;
}

TEST(VaultKeychainTest, RealKeychainHoldsTheMasterKey)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "no D-Bus session bus; run under dbus-run-session with an unlocked "
                        "gnome-keyring (scripts/test does)";
    }
    QTemporaryDir dir;
    const QString account = QStringLiteral("vault_test:") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto key = std::make_shared<KeychainMasterKey>(QStringLiteral("yorv_messenger_test"), account);
    const QString path = dir.filePath(QStringLiteral("vault.bin"));
    {
        VaultSecureStorage vault(path, key);
        try {
            runThrowing(vault.write(QStringLiteral("secure_access_token"), QStringLiteral("tokenvalue")));
        } catch (const yorv::platform::PlatformError& error) {
            if (meansNoKeychain(error.what())) {
                GTEST_SKIP() << "no usable secret service: " << error.what();
            }
            throw;
        }
    }
    // A new instance fetches the same key from the keychain again.
    VaultSecureStorage reopened(path, std::make_shared<KeychainMasterKey>(
                                          QStringLiteral("yorv_messenger_test"), account));
    EXPECT_EQ(runThrowing(reopened.read(QStringLiteral("secure_access_token"))), QStringLiteral("tokenvalue"));

    // Without its key the existing vault is refused, not replaced.
    runThrowing(key->deleteKey());
    VaultSecureStorage orphan(path, std::make_shared<KeychainMasterKey>(
                                        QStringLiteral("yorv_messenger_test"), account));
    try {
        runThrowing(orphan.readAll());
        ADD_FAILURE() << "a vault without its master key was read";
    } catch (const yorv::platform::PlatformError& error) {
        EXPECT_NE(std::string(error.what()).find("master key is missing"), std::string::npos) << error.what();
    }
    QFile vaultFile(path);
    ASSERT_TRUE(vaultFile.open(QIODevice::ReadOnly));
    EXPECT_FALSE(vaultFile.readAll().contains("tokenvalue"));
}

TEST(VaultKeychainTest, NoSessionBusFailsWithAClearError)
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "a session bus is present; this case needs none";
    }
    QTemporaryDir dir;
    VaultSecureStorage vault(dir.filePath(QStringLiteral("vault.bin")),
                             std::make_shared<KeychainMasterKey>(QStringLiteral("yorv_messenger_test"),
                                                                 QStringLiteral("absent")));
    try {
        runThrowing(vault.write(QStringLiteral("k"), QStringLiteral("secret")));
        GTEST_SKIP() << "a keychain answered without a session bus";
    } catch (const yorv::platform::PlatformError& error) {
        EXPECT_NE(std::string(error.what()).find("Secure storage unavailable"), std::string::npos);
    }
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("vault.bin"))));
}

} // namespace
