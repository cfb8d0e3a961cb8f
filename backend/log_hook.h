#pragma once

#include <QString>

#include <functional>

namespace yorv::backend {

enum class LogLevel { Debug, Info, Warning, Error };

// Where the library's log lines go; the application adapts it to its Logger.
// Without a hook the library logs nothing. Lines never hold a token or key.
using LogHook = std::function<void(LogLevel level, const QString& message)>;

} // namespace yorv::backend
