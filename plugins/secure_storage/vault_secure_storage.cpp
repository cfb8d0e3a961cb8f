#include "plugins/secure_storage/vault_secure_storage.h"

#include "platform/app_folders.h"
#include "platform/platform_error.h"
#include "plugins/secure_storage/keychain_master_key.h"
#include "plugins/secure_storage/vault_cipher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QLockFile>
#include <QSaveFile>

namespace yorv::plugins {

namespace {

// File layout: magic, 12-byte nonce, ciphertext with the tag appended. The
// magic is bound in as associated data.
const QByteArray kMagic = QByteArrayLiteral("YORVVLT1");
constexpr int kLockWaitMs = 10000;

[[noreturn]] void fail(const char* text) { throw platform::PlatformError(text); }

// Takes the lock file that serialises the vault between processes without
// blocking the event loop while another holder finishes.
QCoro::Task<std::unique_ptr<QLockFile>> lockAcrossProcesses(QString vaultPath)
{
    auto lockFile = std::make_unique<QLockFile>(vaultPath + QStringLiteral(".lock"));
    lockFile->setStaleLockTime(30000);
    QDir().mkpath(QFileInfo(vaultPath).absolutePath());
    const QDeadlineTimer deadline(kLockWaitMs);
    while (!lockFile->tryLock(0)) {
        if (lockFile->error() != QLockFile::LockFailedError || deadline.hasExpired())
            fail("Secure storage: the vault stayed locked by another process");
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    }
    co_return lockFile;
}

} // namespace

VaultSecureStorage::VaultSecureStorage(QString filePath, std::shared_ptr<MasterKeySource> keySource)
    : m_filePath(std::move(filePath)), m_keySource(std::move(keySource))
{
}

QCoro::Task<QByteArray> VaultSecureStorage::masterKey()
{
    if (m_masterKey.isEmpty()) {
        // Two processes starting on one folder must agree on one key: the
        // key is read, or made, under the cross-process lock, and a new key
        // is sealed into an empty vault before the lock is released.
        std::unique_ptr<QLockFile> lockFile = co_await lockAcrossProcesses(m_filePath);
        // A new key only for a new vault: an existing file under a lost key
        // must fail instead of being replaced.
        const bool fresh = !QFile::exists(m_filePath);
        QByteArray key = co_await m_keySource->loadKey(fresh);
        if (key.size() != MasterKeySource::kKeySize)
            fail("Secure storage unavailable: master key of the wrong size");
        if (fresh)
            save(key, {});
        m_masterKey = key;
    }
    // A copy: QCoro moves from an lvalue given to co_return.
    QByteArray copy = m_masterKey;
    co_return copy;
}

VaultSecureStorage::Entries VaultSecureStorage::load(const QByteArray& key) const
{
    QFile file(m_filePath);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        fail("Secure storage: the vault file cannot be opened");
    const QByteArray raw = file.readAll();
    const int header = kMagic.size() + vault::kNonceSize;
    if (raw.size() < header + vault::kTagSize || !raw.startsWith(kMagic))
        fail("Secure storage: the vault file is damaged");
    QByteArray plain;
    if (!vault::open(key, raw.mid(kMagic.size(), vault::kNonceSize), raw.mid(header), kMagic, plain))
        fail("Secure storage: the vault file cannot be decrypted with the keychain's master key");
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(plain, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        fail("Secure storage: the vault contents are damaged");
    Entries entries;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        entries.insert(it.key(), it.value().toString());
    return entries;
}

void VaultSecureStorage::save(const QByteArray& key, const Entries& entries)
{
    QJsonObject object;
    for (auto it = entries.begin(); it != entries.end(); ++it)
        object.insert(it.key(), it.value());
    const QByteArray nonce = vault::randomBytes(vault::kNonceSize);
    const QByteArray data =
        kMagic + nonce + vault::seal(key, nonce, QJsonDocument(object).toJson(QJsonDocument::Compact), kMagic);

    QDir().mkpath(QFileInfo(m_filePath).absolutePath());
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly))
        fail("Secure storage: the vault file cannot be written");
    // Owner only from its first byte, not after the rename.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        fail("Secure storage: the vault file's permissions cannot be set");
    if (m_interruptAfter >= 0) {
        file.write(data.left(m_interruptAfter));
        m_interruptAfter = -1;
        file.cancelWriting();
        fail("Secure storage: the vault write was interrupted");
    }
    if (file.write(data) != data.size() || !file.commit())
        fail("Secure storage: the vault file cannot be written");
    ++m_saves;
}

QCoro::Task<void> VaultSecureStorage::modify(std::function<void(Entries&)> change)
{
    co_await m_lock.lock();
    detail::AsyncLockGuard guard(m_lock);
    const QByteArray key = co_await masterKey();
    // Other processes write the same vault; the lock file serialises the
    // read-modify-write between them.
    std::unique_ptr<QLockFile> lockFile = co_await lockAcrossProcesses(m_filePath);
    Entries entries = load(key);
    const Entries before = entries;
    change(entries);
    if (entries != before || !QFile::exists(m_filePath))
        save(key, entries);
}

QCoro::Task<std::optional<QString>> VaultSecureStorage::read(QString key)
{
    const Entries entries = co_await readAll();
    const auto it = entries.constFind(key);
    if (it == entries.constEnd())
        co_return std::nullopt;
    co_return it.value();
}

QCoro::Task<void> VaultSecureStorage::write(QString key, QString value)
{
    // A named function object: g++ 12 destroys a capturing temporary inside
    // a co_await expression twice.
    std::function<void(Entries&)> change = [key, value](Entries& entries) { entries.insert(key, value); };
    co_await modify(std::move(change));
}

QCoro::Task<void> VaultSecureStorage::remove(QString key)
{
    std::function<void(Entries&)> change = [key](Entries& entries) { entries.remove(key); };
    co_await modify(std::move(change));
}

QCoro::Task<void> VaultSecureStorage::removeAll(QStringList keys)
{
    std::function<void(Entries&)> change = [keys](Entries& entries) {
        for (const QString& key : keys)
            entries.remove(key);
    };
    co_await modify(std::move(change));
}

QCoro::Task<QMap<QString, QString>> VaultSecureStorage::readAll()
{
    co_await m_lock.lock();
    detail::AsyncLockGuard guard(m_lock);
    const QByteArray key = co_await masterKey();
    co_return load(key);
}

std::shared_ptr<platform::SecureStorage> createSystemSecureStorage()
{
    const QString folder = platform::AppFolders::documentsDir();
    // One keychain entry per documents folder keeps separate profiles apart.
    auto keySource = std::make_shared<KeychainMasterKey>(
        QStringLiteral("yorv_messenger"), QStringLiteral("vault_master_key:") + folder);
    return std::make_shared<VaultSecureStorage>(QDir(folder).filePath(QStringLiteral("secure_storage.vault")),
                                                std::move(keySource));
}

} // namespace yorv::plugins
