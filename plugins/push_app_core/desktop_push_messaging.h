#pragma once

#include "platform/push_messaging.h"

#include <memory>

namespace yorv::plugins {

// The push vendor's application core on a desktop: it takes its options and
// the background entry, but the desktop has no push service behind it. The
// permission and the token fail (so the application never takes the desktop
// for a device without a token), no initial message exists and the streams
// never deliver anything.
class DesktopPushMessaging final : public platform::PushMessaging {
    Q_OBJECT

public:
    void initializeApp(const platform::PushAppOptions& options) override;
    void registerBackgroundHandler(const QString& entryPoint) override;
    QCoro::Task<platform::PushPermission> requestPermission() override;
    QCoro::Task<std::optional<QString>> getToken() override;
    QCoro::Task<std::optional<platform::PushMessage>> getInitialMessage() override;

    bool isInitialized() const { return m_initialized; }
    const platform::PushAppOptions& options() const { return m_options; }
    QString backgroundHandler() const { return m_backgroundHandler; }

private:
    bool m_initialized = false;
    platform::PushAppOptions m_options;
    QString m_backgroundHandler;
};

std::shared_ptr<platform::PushMessaging> createSystemPushMessaging();

} // namespace yorv::plugins
