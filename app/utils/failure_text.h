#pragma once

#include <QString>

#include <exception>

// The plain message of a caught failure, for log lines and stored errors.
inline QString failureText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}
