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
    // Removes every one of the keys in one change of the store (a burst of
    // removals rewrites the store once). By default one removal at a time.
    virtual QCoro::Task<void> removeAll(QStringList keys)
    {
        for (const QString& key : keys)
            co_await remove(key);
    }
};

} // namespace yorv::platform
