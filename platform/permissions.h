#pragma once

#include <QCoroTask>
#include <QString>

namespace yorv::platform {

// The permissions the application asks for before it records or saves.
class Permissions {
public:
    static constexpr const char* kServiceName = "permissions";

    enum class Permission { microphone, storage };
    enum class Status { granted, denied, permanentlyDenied, restricted };

    virtual ~Permissions() = default;

    // Asks for the permission where the host asks the user; the answer.
    virtual QCoro::Task<Status> request(Permission permission) = 0;

    static QString nameOf(Permission permission);
    static QString nameOf(Status status);
};

} // namespace yorv::platform
