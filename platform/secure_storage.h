#pragma once

#include <QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace yorv::platform {

// String values kept encrypted for the current user. Failures throw
// PlatformError; values are never kept in the clear.
class SecureStorage {
public:
    static constexpr const char* kServiceName = "secure_storage";
    virtual ~SecureStorage() = default;

    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
    virtual QCoro::Task<QMap<QString, QString>> readAll() = 0;
    // Writes every one of the entries in one change of the store. By default
    // one write at a time.
    virtual QCoro::Task<void> writeAll(QMap<QString, QString> entries)
    {
        for (auto it = entries.cbegin(); it != entries.cend(); ++it)
            co_await write(it.key(), it.value());
    }
    // Writes the entries within a short while, in one change of the store
    // with whatever else changes meanwhile; for values that can be had again
    // (one lost to a crash before it lands costs only its making again).
    // Completes once they are written. By default at once, as writeAll.
    virtual QCoro::Task<void> writeAllSoon(QMap<QString, QString> entries) { co_await writeAll(std::move(entries)); }
    // Removes every one of the keys in one change of the store (a burst of
    // removals rewrites the store once). By default one removal at a time.
    virtual QCoro::Task<void> removeAll(QStringList keys)
    {
        for (const QString& key : keys)
            co_await remove(key);
    }
};

} // namespace yorv::platform
