#pragma once

#include "platform/push_messaging.h"

#include <memory>

// The push vendor's application core as the window's start-up and a
// background run start it: from the deployment's options.
namespace push_app {

// The vendor's options come with the deployment, from its environment.
yorv::platform::PushAppOptions builtInOptions();

// The registered push client, or null on a host without one.
std::shared_ptr<yorv::platform::PushMessaging> client();

// Starts the application core from the built-in options; false (and
// nothing done) on a host without push messaging. A failure to start throws.
bool initialize();

} // namespace push_app
