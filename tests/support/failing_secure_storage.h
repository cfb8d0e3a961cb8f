#pragma once

// The process's secure store with a switch: while failing, every read and
// write throws the PlatformError a damaged or unreadable vault throws, as
// when the keychain is locked or the vault file cannot be read.

#include "platform/platform_error.h"
#include "platform/platform_registry.h"
#include "platform/secure_storage.h"

#include <atomic>
#include <memory>

namespace yorv::test {

class FailingSecureStorage final : public yorv::platform::SecureStorage {
public:
    explicit FailingSecureStorage(std::shared_ptr<yorv::platform::SecureStorage> inner) : m_inner(std::move(inner)) {}

    // Puts one in front of the registered store; the registered one back when it goes.
    static std::shared_ptr<FailingSecureStorage> install()
    {
        auto& registry = yorv::platform::PlatformRegistry::instance();
        auto made = std::make_shared<FailingSecureStorage>(registry.get<yorv::platform::SecureStorage>());
        registry.provide<yorv::platform::SecureStorage>(made);
        return made;
    }

    std::atomic<bool> failing{false};
    std::atomic<int> refused{0};

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        check();
        std::optional<QString> value = co_await m_inner->read(key);
        co_return value;
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        check();
        co_await m_inner->write(key, value);
    }
    QCoro::Task<void> remove(QString key) override
    {
        check();
        co_await m_inner->remove(key);
    }
    QCoro::Task<QMap<QString, QString>> readAll() override
    {
        check();
        QMap<QString, QString> all = co_await m_inner->readAll();
        co_return all;
    }
    QCoro::Task<void> writeAll(QMap<QString, QString> entries) override
    {
        check();
        co_await m_inner->writeAll(entries);
    }
    QCoro::Task<void> removeAll(QStringList keys) override
    {
        check();
        co_await m_inner->removeAll(keys);
    }

private:
    void check()
    {
        if (!failing)
            return;
        ++refused;
        throw yorv::platform::PlatformError("Secure storage: the vault file is damaged");
    }

    std::shared_ptr<yorv::platform::SecureStorage> m_inner;
};

} // namespace yorv::test
