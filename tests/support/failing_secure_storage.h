#pragma once

// The process's secure store with a switch: while failing, every read and
// write throws the PlatformError a damaged or unreadable vault throws, as
// when the keychain is locked or the vault file cannot be read. While
// refusing changes, reads pass and every write or removal throws the error
// of a full disk.

#include "platform/platform_error.h"
#include "platform/platform_registry.h"
#include "platform/secure_storage.h"
#include "tests/support/held_in_place.h"

#include <atomic>
#include <memory>

namespace yorv::test {

class FailingSecureStorage final : public yorv::platform::SecureStorage {
public:
    explicit FailingSecureStorage(std::shared_ptr<yorv::platform::SecureStorage> inner) : m_inner(std::move(inner)) {}

    // Puts one in front of the registered store; the registered one comes
    // back when the last copy of the handle goes.
    [[nodiscard]] static std::shared_ptr<FailingSecureStorage> install()
    {
        using yorv::platform::PlatformRegistry;
        using yorv::platform::SecureStorage;
        std::shared_ptr<SecureStorage> registered = PlatformRegistry::instance().get<SecureStorage>();
        auto made = std::make_shared<FailingSecureStorage>(registered);
        PlatformRegistry::instance().provide<SecureStorage>(made);
        const SecureStorage* const mine = made.get();
        return heldInPlace<FailingSecureStorage>(std::move(made), [mine, registered = std::move(registered)] {
            // A store registered over this one since (or none) is left alone.
            auto& registry = PlatformRegistry::instance();
            if (registry.get<SecureStorage>().get() == mine)
                registry.provide<SecureStorage>(registered);
        });
    }

    std::atomic<bool> failing{false};
    // What the failure says: a damaged vault, or no keychain (locked, gone).
    std::atomic<yorv::platform::PlatformError::Kind> kind{yorv::platform::PlatformError::Kind::General};
    std::atomic<bool> refusingChanges{false};
    std::atomic<int> refused{0};

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        check();
        std::optional<QString> value = co_await m_inner->read(key);
        co_return value;
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        checkChange();
        co_await m_inner->write(key, value);
    }
    QCoro::Task<void> remove(QString key) override
    {
        checkChange();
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
        checkChange();
        co_await m_inner->writeAll(entries);
    }
    QCoro::Task<void> removeAll(QStringList keys) override
    {
        checkChange();
        co_await m_inner->removeAll(keys);
    }
    QCoro::Task<QMap<QString, QString>> readWithPrefix(QString prefix) override
    {
        check();
        QMap<QString, QString> found = co_await m_inner->readWithPrefix(prefix);
        co_return found;
    }
    QCoro::Task<void> removeWithPrefix(QString prefix) override
    {
        checkChange();
        co_await m_inner->removeWithPrefix(prefix);
    }

private:
    void check()
    {
        if (!failing)
            return;
        ++refused;
        if (kind == yorv::platform::PlatformError::Kind::NoKeychain)
            throw yorv::platform::PlatformError(yorv::platform::PlatformError::Kind::NoKeychain,
                                                "Secure storage: the keychain is locked");
        throw yorv::platform::PlatformError("Secure storage: the vault file is damaged");
    }
    void checkChange()
    {
        check();
        if (!refusingChanges)
            return;
        ++refused;
        throw yorv::platform::PlatformError(yorv::platform::PlatformError::Kind::DiskFull,
                                            "Secure storage: no space left on device");
    }

    std::shared_ptr<yorv::platform::SecureStorage> m_inner;
};

} // namespace yorv::test
