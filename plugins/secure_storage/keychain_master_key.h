#pragma once

#include "plugins/secure_storage/keychain_state.h"
#include "plugins/secure_storage/master_key_source.h"

#include <QString>

namespace yorv::plugins {

// The master key kept in the operating system's keychain through QtKeychain
// (Secret Service on Linux, Credential Manager on Windows). The plain-text
// fallback of QtKeychain is never enabled. A failure says what the user can
// do: PlatformError Kind::NoKeychain when no keychain service runs ("No
// keychain service is running"), Kind::KeychainLocked when one answers but
// is locked or refused (the same call succeeds once it is unlocked), and a
// plain PlatformError when it answers unlocked without the key.
class KeychainMasterKey final : public MasterKeySource {
public:
    KeychainMasterKey(QString service, QString account);

    QCoro::Task<QByteArray> loadKey(bool createIfMissing) override;
    // Removes the key from the keychain (tests, account reset).
    QCoro::Task<void> deleteKey();

private:
    // What the session says of the keychain behind a request that failed
    // with QtKeychain's error.
    QCoro::Task<KeychainFailure> classify(int keychainError) const;

    QString m_service;
    QString m_account;
};

} // namespace yorv::plugins
