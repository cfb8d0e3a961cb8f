#pragma once

#include "platform/wake_lock.h"

#include <QDBusConnection>
#include <QString>

#include <memory>

namespace yorv::plugins {

// The wake lock of a Linux desktop: the screen saver's inhibition on the
// session bus ("org.freedesktop.ScreenSaver"), held by a cookie until the
// hold goes. The call never waits: a hold released before the answer comes
// releases the cookie as it arrives, and a desktop without the service
// answers the refusal. The screen saver also drops the inhibition when this
// process leaves the bus.
class ScreenSaverWakeLock final : public platform::WakeLock {
public:
    static constexpr const char* kService = "org.freedesktop.ScreenSaver";
    static constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
    static constexpr const char* kInterface = "org.freedesktop.ScreenSaver";

    explicit ScreenSaverWakeLock(QDBusConnection bus, QString appName = QStringLiteral("yorv messenger"));

    std::unique_ptr<Hold> keepScreenOn(const QString& reason, Refused refused) override;

private:
    QDBusConnection m_bus;
    QString m_appName;
};

// On the user's session bus.
std::shared_ptr<platform::WakeLock> createSystemWakeLock();

} // namespace yorv::plugins
