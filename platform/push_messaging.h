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

// The vendor's options its application core starts with: settings of the
// deployment, never built into the program.
struct PushAppOptions {
    QString apiKey;
    QString appId;
    QString messagingSenderId;
    QString projectId;
    QString authDomain;
    QString storageBucket;
};

// A push-messaging vendor's client. No desktop host provides one: the
// application asks the registry and treats its absence as a failed call.
class PushMessaging {
public:
    static constexpr const char* kServiceName = "push_messaging";
    virtual ~PushMessaging() = default;

    // Starts the vendor's application core; throws PlatformError when it cannot.
    virtual void initializeApp(const PushAppOptions& options) = 0;
    // The exported entry of the application code, by name, that a push
    // message runs in a context of its own while no window handles it.
    virtual void registerBackgroundHandler(const QString& entryPoint) = 0;

    virtual QCoro::Task<PushPermission> requestPermission() = 0;
    virtual QCoro::Task<std::optional<QString>> getToken() = 0;
};

} // namespace yorv::platform
