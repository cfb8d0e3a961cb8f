#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace yorv::backend {

// A failed backend call as a typed value: HTTP status (0 when no answer came),
// the service's code, message, details and hint.
//
// Codes the client itself produces (httpStatus tells whether an answer came):
//   "timeout"            no answer within the call's time-out (status 0)
//   "network"            the connection failed (status 0)
//   "invalid_response"   an answer that is not what the protocol promises
//   "invalid_request"    the call was refused before sending (bad argument)
//   "not_signed_in"      the call needs a session and there is none
//   "signup_without_session"  sign-up answered without a session
//   "session_superseded" a session came back after a sign-out or another
//                        sign-in and was not taken up
//   "PGRST116"           maybeSingle() found more than one row (status 406)
struct BackendError {
    int httpStatus = 0;
    QString code{};
    QString message{};
    QString details{};
    QString hint{};
    // The raw answer body of a failed call, for callers that read a function's
    // own error body. Never logged.
    QByteArray body{};

    bool isTimeout() const { return code == QLatin1String("timeout"); }
    // No answer came (connection failure or time-out).
    bool isNetwork() const
    {
        return httpStatus == 0
               && (code == QLatin1String("network") || code == QLatin1String("timeout"));
    }
    // 401 and 403 mean the session needs repair.
    bool isAuthorization() const { return httpStatus == 401 || httpStatus == 403; }
    // An expired or unverifiable JWT as PostgREST reports it (PGRST303, older PGRST301).
    bool isJwtExpired() const;
    bool isRetryable() const;
    // "<code>: <message> (HTTP <status>)"
    QString toString() const;

    static BackendError timeout(const QString& what);
    static BackendError network(const QString& what);
    static BackendError invalidResponse(int httpStatus, const QString& what);
    static BackendError invalidRequest(const QString& what);
    static BackendError notSignedIn();
    static BackendError sessionSuperseded();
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
