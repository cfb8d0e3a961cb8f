/*
 * Checks a vault file whose master key is kept in the desktop keychain, with that keychain
 * working, locked or absent. The private-bus tests start their own session bus and do each vault
 * step in a helper process, which takes its orders from environment variables and leaves its
 * outcome in a file the test reads back. A table checks how keychain errors are sorted, with no
 * keychain involved. The last tests use whatever session bus the test run has, and skip when it
 * does not suit them.
 */
#include "plugins/secure_storage/keychain_master_key.h"
#include "plugins/secure_storage/vault_secure_storage.h"

#include "platform/platform_error.h"
#include "plugins/secure_storage/keychain_state.h"
#include "tests/notifications/notification_bus.h"
#include "tests/plugins/run_task.h"
#include "tests/support/helper_process.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUuid>

#include <qt6keychain/keychain.h>

#include <gtest/gtest.h>

using yorv::plugins::KeychainMasterKey;
using yorv::plugins::VaultSecureStorage;
using yorv::platform::PlatformError;
using yorv::test::PrivateSessionBus;
using yorv::test::runThrowing;

namespace {

// A missing or unreadable file gives an empty array, the same as an empty file, so callers that
// compare contents must first make sure there are some.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A process of its own on the test's session bus (the bus is chosen once a
// process, at its first call): writes or reads one entry of the vault named
// in YORV_VAULT_PATH and puts what came of it in YORV_VAULT_OUT, as
// "ok <value>" or "error <kind> <what>".
YORV_TEST_HELPER(useVault, "use-vault")
{
    VaultSecureStorage vault(qEnvironmentVariable("YORV_VAULT_PATH"),
                             std::make_shared<KeychainMasterKey>(QStringLiteral("yorv_messenger_test"),
                                                                 qEnvironmentVariable("YORV_VAULT_ACCOUNT")));
    QString outcome;
    // Only PlatformError becomes an outcome. Both branches handle the same single entry, so a read
    // in one helper can check the write of an earlier one.
    try {
        if (qEnvironmentVariable("YORV_VAULT_STEP") == QLatin1String("write")) {
            runThrowing(vault.write(QStringLiteral("secure_access_token"), QStringLiteral("tokenvalue")));
            outcome = QStringLiteral("ok written");
        } else {
            // An entry that is not there reads as "ok (none)", which keeps it apart from a vault
            // that failed.
            outcome = QStringLiteral("ok ") + runThrowing(vault.read(QStringLiteral("secure_access_token"))).value_or(QStringLiteral("(none)"));
        }
    } catch (const PlatformError& error) {
        // The kind is written as its number, in the form lockedOutcome() builds, followed by the
        // message.
        outcome = QStringLiteral("error %1 %2").arg(int(error.kind())).arg(QString::fromUtf8(error.what()));
    }
    // The exit code is 0 only if some bytes of the outcome were written. useVault() does not look
    // at it: a helper that wrote nothing shows up there as an empty outcome.
    QFile out(qEnvironmentVariable("YORV_VAULT_OUT"));
    return out.open(QIODevice::WriteOnly) && out.write(outcome.toUtf8()) > 0 ? 0 : 1;
}

// Gives each test a session bus of its own that starts without a keyring; a test that needs one
// starts it. The vault file and the account stay the same through a test, so its helper processes
// work on one vault and one key.
class PrivateKeychainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_bus.start()) << m_bus.errorText().toStdString();
    }

    // What the vault said in a process of its own on the test's bus.
    QString useVault(const QString& step)
    {
        const QString out = m_dir.filePath(QStringLiteral("outcome"));
        // Removes the outcome of the step before, which would otherwise be read as this step's if
        // the helper failed to write.
        QFile::remove(out);
        QProcessEnvironment extra;
        // Set for the helper alone; the test process keeps its own bus address.
        extra.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
        extra.insert(QStringLiteral("YORV_VAULT_PATH"), vaultPath());
        extra.insert(QStringLiteral("YORV_VAULT_ACCOUNT"), m_account);
        extra.insert(QStringLiteral("YORV_VAULT_STEP"), step);
        extra.insert(QStringLiteral("YORV_VAULT_OUT"), out);
        const std::unique_ptr<QProcess> helper = yorv::test::startHelper(QStringLiteral("use-vault"), extra);
        // After 60 seconds the text returned matches no expected outcome, so a stuck helper fails
        // the test with a readable reason.
        if (!helper->waitForFinished(60000))
            return QStringLiteral("(the helper did not end)");
        return QString::fromUtf8(readFile(out));
    }

    QString vaultPath() const { return m_dir.filePath(QStringLiteral("vault.bin")); }

    // The space at the end closes the number: without it, a kind 1 would also match an outcome
    // that starts with "error 12".
    static QString lockedOutcome() { return QStringLiteral("error %1 ").arg(int(PlatformError::Kind::KeychainLocked)); }

    QTemporaryDir m_dir;
    PrivateSessionBus m_bus;
    // A random part keeps the key of one test apart from those of other tests and runs in the same
    // keychain.
    const QString m_account = QStringLiteral("vault_test:") + QUuid::createUuid().toString(QUuid::WithoutBraces);
};

// A keyring left locked (started without its password, or locked later) is
// not a missing key: the vault says the keychain is locked, makes no new
// key and writes nothing, and reads its entry once the keyring is unlocked.
TEST_F(PrivateKeychainTest, ALockedKeyringIsWaitedForNeverTakenForAMissingKey)
{
    ASSERT_TRUE(m_bus.startKeyring()) << m_bus.errorText().toStdString();
    ASSERT_EQ(useVault(QStringLiteral("write")), QStringLiteral("ok written"));
    const QByteArray written = readFile(vaultPath());
    // Without this, two failed reads would compare as equal further down and the check for an
    // unchanged vault would prove nothing.
    ASSERT_FALSE(written.isEmpty());

    m_bus.stopKeyring();
    ASSERT_TRUE(m_bus.startKeyring(PrivateSessionBus::KeyringStart::locked)) << m_bus.errorText().toStdString();
    // Writing is tried as well as reading, since a write is where a new master key would be made
    // if the locked one were taken for missing.
    for (const QString& step : {QStringLiteral("read"), QStringLiteral("write")}) {
        const QString outcome = useVault(step);
        EXPECT_TRUE(outcome.startsWith(lockedOutcome())) << step.toStdString() << ": " << outcome.toStdString();
        EXPECT_TRUE(outcome.contains(QStringLiteral("the keychain is locked"))) << outcome.toStdString();
    }
    // Byte for byte the file from before the lock, so the refused write changed nothing.
    EXPECT_EQ(readFile(vaultPath()), written);

    ASSERT_TRUE(m_bus.unlockKeyring()) << m_bus.errorText().toStdString();
    // The value written before the restart comes back, so the key in the keyring is still the one
    // that opens the vault.
    EXPECT_EQ(useVault(QStringLiteral("read")), QStringLiteral("ok tokenvalue"));

    // Locked again from the desktop while the session runs.
    ASSERT_TRUE(m_bus.lockKeyring()) << m_bus.errorText().toStdString();
    EXPECT_TRUE(useVault(QStringLiteral("read")).startsWith(lockedOutcome()));
    ASSERT_TRUE(m_bus.unlockKeyring()) << m_bus.errorText().toStdString();
    EXPECT_EQ(useVault(QStringLiteral("read")), QStringLiteral("ok tokenvalue"));
}

// A session whose bus has no keychain on it: nothing can be kept, and the
// failure says so in words the user can act on.
TEST_F(PrivateKeychainTest, WithoutAKeychainServiceTheVaultSaysNoneIsRunningAndWritesNothing)
{
    // No keyring was started on this bus, so the bus itself answers but offers no keychain.
    const QString outcome = useVault(QStringLiteral("write"));
    EXPECT_TRUE(outcome.startsWith(QStringLiteral("error %1 ").arg(int(PlatformError::Kind::NoKeychain)))) << outcome.toStdString();
    EXPECT_TRUE(outcome.contains(QStringLiteral("No keychain service is running"))) << outcome.toStdString();
    // The write fails before a vault file is created, so no file is left that no key could open.
    EXPECT_FALSE(QFile::exists(vaultPath()));
}

TEST(KeychainFailureTest, ALockedOrAbsentKeychainIsNeverAMissingEntry)
{
    using yorv::plugins::KeychainFailure;
    using yorv::plugins::KeychainState;
    // Pairs the error the keychain library gave with the state of the keychain, as the error alone
    // can mislead: EntryNotFound counts as locked when the state is locked, and as missing when
    // the keychain answers.
    struct Case {
        int error;
        KeychainState state;
        KeychainFailure expected;
    };
    // An unknown state leaves the error to decide, so EntryNotFound stays missing.
    // NoBackendAvailable means no service even where the state says the keychain answers.
    const Case cases[] = {
        {QKeychain::EntryNotFound, KeychainState::answers, KeychainFailure::missing},
        {QKeychain::EntryNotFound, KeychainState::locked, KeychainFailure::locked},
        {QKeychain::EntryNotFound, KeychainState::noService, KeychainFailure::noService},
        {QKeychain::EntryNotFound, KeychainState::unknown, KeychainFailure::missing},
        {QKeychain::OtherError, KeychainState::locked, KeychainFailure::locked},
        {QKeychain::OtherError, KeychainState::answers, KeychainFailure::refused},
        {QKeychain::OtherError, KeychainState::noService, KeychainFailure::noService},
        {QKeychain::AccessDeniedByUser, KeychainState::answers, KeychainFailure::refused},
        {QKeychain::AccessDenied, KeychainState::unknown, KeychainFailure::refused},
        {QKeychain::NoBackendAvailable, KeychainState::answers, KeychainFailure::noService},
        {QKeychain::NoBackendAvailable, KeychainState::unknown, KeychainFailure::noService},
    };
    for (const Case& c : cases)
        EXPECT_EQ(yorv::plugins::classifyKeychainFailure(c.error, c.state), c.expected)
            << "error " << c.error << ", state " << int(c.state);
}

// Whether the failure means "no usable keychain here" rather than a fault.
bool meansNoKeychain(const std::string& text)
{
    // Goes by words in the message, so a change to the wording of those errors can turn a skip
    // into a failure or the other way round.
    return text.find("No keychain service") != std::string::npos
           || text.find("D-Bus") != std::string::npos || text.find("locked") != std::string::npos
           || text.find("org.freedesktop") != std::string::npos;
}

TEST(VaultKeychainTest, RealKeychainHoldsTheMasterKey)
{
    // True when the variable is unset as well as when it is empty.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "no D-Bus session bus; run under dbus-run-session with an unlocked "
                        "gnome-keyring (scripts/test does)";
    }
    QTemporaryDir dir;
    const QString account = QStringLiteral("vault_test:") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto key = std::make_shared<KeychainMasterKey>(QStringLiteral("yorv_messenger_test"), account);
    const QString path = dir.filePath(QStringLiteral("vault.bin"));
    {
        // The inner scope ends this vault before the file is opened again, so the value below has
        // to come from the disk and the keychain, not from memory.
        VaultSecureStorage vault(path, key);
        try {
            runThrowing(vault.write(QStringLiteral("secure_access_token"), QStringLiteral("tokenvalue")));
        } catch (const yorv::platform::PlatformError& error) {
            // Only a keychain that cannot be used skips the test; another error is thrown on and
            // fails it.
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
    // The same account as before, but its key has just been deleted. That deletion also takes the
    // test's own key out of the real keychain.
    VaultSecureStorage orphan(path, std::make_shared<KeychainMasterKey>(
                                        QStringLiteral("yorv_messenger_test"), account));
    try {
        // A quiet success would mean that the vault had been replaced or read without its key, so
        // getting past this line is a failure.
        runThrowing(orphan.readAll());
        ADD_FAILURE() << "a vault without its master key was read";
    } catch (const yorv::platform::PlatformError& error) {
        EXPECT_NE(std::string(error.what()).find("master key is missing"), std::string::npos) << error.what();
    }
    QFile vaultFile(path);
    ASSERT_TRUE(vaultFile.open(QIODevice::ReadOnly));
    // The file is still there after the refusal, and the stored value does not appear in it as
    // plain text.
    EXPECT_FALSE(vaultFile.readAll().contains("tokenvalue"));
}

// Skips on the opposite condition to the test above, so within one environment only one of the two
// gets past its first check.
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
        // A write that succeeds means that a keychain was reached some other way; the case cannot
        // be tested then, so it is skipped and not failed.
        GTEST_SKIP() << "a keychain answered without a session bus";
    } catch (const yorv::platform::PlatformError& error) {
        EXPECT_NE(std::string(error.what()).find("Secure storage unavailable"), std::string::npos);
    }
    // The failed write must not leave a vault file behind.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("vault.bin"))));
}

} // namespace
