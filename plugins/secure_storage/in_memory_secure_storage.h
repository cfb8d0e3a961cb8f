#pragma once

#include "platform/secure_storage.h"

#include <QMap>

namespace yorv::plugins {

// Secure storage held in memory only, for tests and for processes that must
// not touch the user's keyring.
class InMemorySecureStorage final : public platform::SecureStorage {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    QCoro::Task<QMap<QString, QString>> readAll() override;
    QCoro::Task<QMap<QString, QString>> readWithPrefix(QString prefix) override;
    QCoro::Task<void> removeWithPrefix(QString prefix) override;

private:
    QMap<QString, QString> m_values;
};

} // namespace yorv::plugins
