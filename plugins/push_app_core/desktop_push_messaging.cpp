/*
 * Stands in for push messaging where no push service exists: the options and the background entry
 * point are only stored, the permission and token requests fail with one shared text, and the
 * initial message is reported as absent.
 */
#include "plugins/push_app_core/desktop_push_messaging.h"

#include "platform/platform_error.h"

namespace yorv::plugins {

namespace {

const char* const kNoPushService = "push messaging is not available on this desktop";

} // namespace

void DesktopPushMessaging::initializeApp(const platform::PushAppOptions& options)
{
    m_options = options;
    m_initialized = true;
}

void DesktopPushMessaging::registerBackgroundHandler(const QString& entryPoint)
{
    // Kept for the record: no push service here starts it.
    m_backgroundHandler = entryPoint;
}

QCoro::Task<platform::PushPermission> DesktopPushMessaging::requestPermission()
{
    throw platform::PlatformError(kNoPushService);
    // Unreachable, but co_return makes this function a coroutine, so the exception is kept in the
    // task and reaches the caller at co_await.
    co_return {};
}

QCoro::Task<std::optional<QString>> DesktopPushMessaging::getToken()
{
    throw platform::PlatformError(kNoPushService);
    co_return std::nullopt;
}

QCoro::Task<std::optional<platform::PushMessage>> DesktopPushMessaging::getInitialMessage()
{
    co_return std::nullopt;
}

std::shared_ptr<platform::PushMessaging> createSystemPushMessaging()
{
    return std::make_shared<DesktopPushMessaging>();
}

} // namespace yorv::plugins
