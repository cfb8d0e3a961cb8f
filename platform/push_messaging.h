#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace yorv::platform {

struct PushPermission {
    // "authorized", "provisional" or "denied".
    QString authorizationStatus;
    bool alert = false;
    bool sound = false;
    bool badge = false;
};

// A push-messaging vendor's client. No desktop host provides one: the
// application asks the registry and treats its absence as a failed call.
class PushMessaging {
public:
    static constexpr const char* kServiceName = "push_messaging";
    virtual ~PushMessaging() = default;

    virtual QCoro::Task<PushPermission> requestPermission() = 0;
    virtual QCoro::Task<std::optional<QString>> getToken() = 0;
};

} // namespace yorv::platform
