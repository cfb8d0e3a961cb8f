#pragma once

#include "plugins/secure_storage/master_key_source.h"

#include <QString>

namespace yorv::plugins {

// The master key kept in the operating system's keychain through QtKeychain
// (Secret Service on Linux, Credential Manager on Windows). The plain-text
// fallback of QtKeychain is never enabled.
class KeychainMasterKey final : public MasterKeySource {
public:
    KeychainMasterKey(QString service, QString account);

    QCoro::Task<QByteArray> loadKey(bool createIfMissing) override;
    // Removes the key from the keychain (tests, account reset).
    QCoro::Task<void> deleteKey();

private:
    QString m_service;
    QString m_account;
};

} // namespace yorv::plugins
