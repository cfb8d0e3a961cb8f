#pragma once

#include "platform/secure_storage.h"
#include "plugins/async_lock.h"
#include "plugins/secure_storage/master_key_source.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace yorv::plugins {

// Secure storage as one vault file: every entry in one JSON map, encrypted
// with AES-256-GCM under a 32-byte master key that lives elsewhere (the
// keychain). Each change is written atomically (QSaveFile) under a lock file,
// so other processes of the application see either the old or the new vault.
class VaultSecureStorage final : public platform::SecureStorage {
public:
    VaultSecureStorage(QString filePath, std::shared_ptr<MasterKeySource> keySource);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    QCoro::Task<void> removeAll(QStringList keys) override;
    QCoro::Task<QMap<QString, QString>> readAll() override;

    QString filePath() const { return m_filePath; }
    // How many times the vault file was written (tests).
    int saveCount() const { return m_saves; }

    // Test hook: the next save stops after this many bytes and is abandoned,
    // as a crash in the middle of a write would leave it.
    void interruptNextSaveForTesting(qint64 afterBytes) { m_interruptAfter = afterBytes; }

private:
    using Entries = QMap<QString, QString>;

    QCoro::Task<QByteArray> masterKey();
    Entries load(const QByteArray& key) const;
    void save(const QByteArray& key, const Entries& entries);
    QCoro::Task<void> modify(std::function<void(Entries&)> change);

    QString m_filePath;
    std::shared_ptr<MasterKeySource> m_keySource;
    QByteArray m_masterKey;
    detail::AsyncLock m_lock;
    qint64 m_interruptAfter = -1;
    int m_saves = 0;
};

// The vault of the application documents folder, its master key in the
// system keychain.
std::shared_ptr<platform::SecureStorage> createSystemSecureStorage();

} // namespace yorv::plugins
