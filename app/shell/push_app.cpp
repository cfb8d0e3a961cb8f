/*
 * Starts the registered push client with options read from the environment; where no client is
 * registered, initialize() returns false before any variable is read.
 */
#include "shell/push_app.h"

#include "platform/platform_registry.h"

namespace push_app {

yorv::platform::PushAppOptions builtInOptions()
{
    yorv::platform::PushAppOptions options;
    // qEnvironmentVariable gives a null string for a variable that is not set, and these options
    // go on to initializeApp unchecked.
    options.apiKey = qEnvironmentVariable("FIREBASE_API_KEY");
    options.appId = qEnvironmentVariable("FIREBASE_APP_ID");
    options.messagingSenderId = qEnvironmentVariable("FIREBASE_MESSAGING_SENDER_ID");
    options.projectId = qEnvironmentVariable("FIREBASE_PROJECT_ID");
    options.authDomain = qEnvironmentVariable("FIREBASE_AUTH_DOMAIN");
    options.storageBucket = qEnvironmentVariable("FIREBASE_STORAGE_BUCKET");
    return options;
}

std::shared_ptr<yorv::platform::PushMessaging> client()
{
    return yorv::platform::PlatformRegistry::instance().get<yorv::platform::PushMessaging>();
}

bool initialize()
{
    const auto push = client();
    if (!push)
        return false;
    push->initializeApp(builtInOptions());
    return true;
}

} // namespace push_app
