#pragma once

#include <QCoroTask>
#include <QMap>
#include <QString>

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
};

} // namespace yorv::platform
