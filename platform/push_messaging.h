#pragma once

#include <QCoroTask>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariantMap>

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

// One push message as the vendor hands it over: its notification's title
// and body (empty for a data-only message) and its data map.
struct PushMessage {
    QString messageId;
    QString title;
    QString body;
    QVariantMap data;
};

// A push-messaging vendor's client. The streams deliver on the thread the
// client lives on; a host without push messaging never emits them.
class PushMessaging : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kServiceName = "push_messaging";

    using QObject::QObject;
    ~PushMessaging() override = default;

    // Starts the vendor's application core; throws PlatformError when it cannot.
    virtual void initializeApp(const PushAppOptions& options) = 0;
    // The exported entry of the application code, by name, that a push
    // message runs in a context of its own while no window handles it.
    virtual void registerBackgroundHandler(const QString& entryPoint) = 0;

    // Throws PlatformError where the host has no push messaging.
    virtual QCoro::Task<PushPermission> requestPermission() = 0;
    // The device's token; none when the vendor has none yet. Throws
    // PlatformError where the host has no push messaging.
    virtual QCoro::Task<std::optional<QString>> getToken() = 0;
    // The message whose notification started the application, if one did.
    virtual QCoro::Task<std::optional<PushMessage>> getInitialMessage() = 0;

signals:
    // The vendor replaced the device's token.
    void tokenRefreshed(const QString& token);
    // A message that arrived while the application was in the foreground.
    void foregroundMessage(const yorv::platform::PushMessage& message);
    // A message whose notification the user chose while the application ran.
    void messageOpenedApp(const yorv::platform::PushMessage& message);
};

} // namespace yorv::platform

Q_DECLARE_METATYPE(yorv::platform::PushMessage)
