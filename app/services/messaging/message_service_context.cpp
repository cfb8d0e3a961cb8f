/*
 * Builds the process-wide messaging context and answers its questions about window state and
 * connectivity. processDefault creates the context once, fills in these probes and lets
 * bindApplicationServices add the rest. The probes run anew at each call, and a lifecycle
 * override, once set, takes precedence over the windows.
 */
#include "services/messaging/message_service_context.h"

#include "backend/supabase_client.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkInformation>
#include <QWindow>

namespace {

std::optional<QString>& lifecycleOverride()
{
    static std::optional<QString> state;
    return state;
}

// Resumed while a window is shown and not minimised.
QString windowLifecycleState()
{
    if (lifecycleOverride())
        return *lifecycleOverride();
    // A process without a GUI application has no windows to ask; it reports an empty state, which
    // isResumed() takes as not resumed.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return {};
    const auto windows = QGuiApplication::topLevelWindows();
    bool anyWindow = false;
    for (QWindow* window : windows) {
        if (!window->isVisible())
            continue;
        anyWindow = true;
        // One shown window is enough: with one minimised and one open the state is "resumed", with
        // only the minimised one "paused".
        if (!(window->windowStates() & Qt::WindowMinimized))
            return QStringLiteral("resumed");
    }
    return anyWindow ? QStringLiteral("paused") : QStringLiteral("hidden");
}

bool platformHasConnection()
{
    // The backend is loaded at the first question; while none could be loaded, each later call
    // tries again.
    if (!QNetworkInformation::instance())
        QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    const QNetworkInformation* info = QNetworkInformation::instance();
    if (!info)
        return true; // no report of "no connection"
    return info->reachability() != QNetworkInformation::Reachability::Disconnected;
}

} // namespace

// A plain false, 0 or empty string still counts as an answer, and so does a list holding one empty
// object.
bool isEmptyAnswer(const QJsonValue& data)
{
    if (data.isNull() || data.isUndefined())
        return true;
    if (data.isArray())
        return data.toArray().isEmpty();
    if (data.isObject())
        return data.toObject().isEmpty();
    return false;
}

void MessagingContext::setLifecycleStateOverride(std::optional<QString> state)
{
    lifecycleOverride() = std::move(state);
}

std::shared_ptr<MessagingContext> MessagingContext::processDefault()
{
    static const std::shared_ptr<MessagingContext> context = [] {
        auto made = std::make_shared<MessagingContext>();
        // Looked up at each call, so a client initialised after this context was made is still
        // found.
        made->client = []() -> yorv::backend::SupabaseClient* {
            return yorv::backend::SupabaseClient::isInitialized() ? &yorv::backend::SupabaseClient::instance()
                                                                  : nullptr;
        };
        made->preferences = []() -> yorv::platform::Preferences* {
            return yorv::platform::PlatformRegistry::instance().get<yorv::platform::Preferences>().get();
        };
        made->lifecycleState = windowLifecycleState;
        made->hasConnection = platformHasConnection;
        bindApplicationServices(*made);
        return made;
    }();
    return context;
}
