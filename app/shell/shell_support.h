/*
 * Looks up the registered preferences store and turns exceptions and bools into text, reading
 * what() as UTF-8 so that non-ASCII messages keep their letters.
 */
#pragma once

#include "platform/platform_registry.h"
#include "platform/preferences.h"

#include <QString>

#include <exception>
#include <memory>

namespace shell {

inline std::shared_ptr<yorv::platform::Preferences> preferences()
{
    return yorv::platform::PlatformRegistry::instance().get<yorv::platform::Preferences>();
}

inline QString describe(const std::exception& error) { return QString::fromUtf8(error.what()); }

inline QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace shell
