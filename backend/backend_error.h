#pragma once

#include <QString>

#include <stdexcept>

namespace yorv::backend {

// A failed backend call as a typed value: HTTP status (0 when no answer came),
// the service's code, message, details and hint.
struct BackendError {
    int httpStatus = 0;
    QString code;
    QString message;
    QString details;
    QString hint;

    bool isTimeout() const { return code == QLatin1String("timeout"); }
    bool isNetwork() const { return httpStatus == 0; }
    // 401 and 403 mean the session needs repair.
    bool isAuthorization() const { return httpStatus == 401 || httpStatus == 403; }
    bool isRetryable() const;
    // "<code>: <message> (HTTP <status>)"
    QString toString() const;
};

// Thrown where a call's failure is passed on as an exception.
class BackendException : public std::runtime_error {
public:
    explicit BackendException(BackendError error);
    const BackendError& error() const { return m_error; }

private:
    BackendError m_error;
};

} // namespace yorv::backend
