/*
 * Sorts failed calls by kind and builds the errors the client raises itself. The factories fix the
 * code strings that isTimeout() and isNetwork() compare against, so the two must change together.
 * BackendException carries the same value through code that throws.
 */
#include "backend/backend_error.h"

namespace yorv::backend {

bool BackendError::isRetryable() const
{
    // True when no answer came or for one of four 5xx statuses; a 404, a 429 or a 501 gives false.
    return isNetwork() || httpStatus == 500 || httpStatus == 502 || httpStatus == 503
           || httpStatus == 504;
}

bool BackendError::isJwtExpired() const
{
    // Status and code must both fit, so a 401 with another code is not taken for an expired token.
    return httpStatus == 401
           && (code == QLatin1String("PGRST303") || code == QLatin1String("PGRST301"));
}

QString BackendError::toString() const
{
    // Code "timeout" with status 0 gives "timeout: <message>"; an empty code with status 500 gives
    // "<message> (HTTP 500)".
    QString text = code.isEmpty() ? message : code + QStringLiteral(": ") + message;
    if (httpStatus > 0)
        text += QStringLiteral(" (HTTP %1)").arg(httpStatus);
    return text;
}

BackendError BackendError::timeout(const QString& what)
{
    return BackendError{0, QStringLiteral("timeout"), what, {}, {}, {}};
}

BackendError BackendError::network(const QString& what)
{
    return BackendError{0, QStringLiteral("network"), what, {}, {}, {}};
}

BackendError BackendError::invalidResponse(int httpStatus, const QString& what)
{
    return BackendError{httpStatus, QStringLiteral("invalid_response"), what, {}, {}, {}};
}

BackendError BackendError::invalidRequest(const QString& what)
{
    return BackendError{0, QStringLiteral("invalid_request"), what, {}, {}, {}};
}

BackendError BackendError::notSignedIn()
{
    return BackendError{0, QStringLiteral("not_signed_in"), QStringLiteral("Not signed in"), {}, {}, {}};
}

BackendError BackendError::sessionSuperseded()
{
    return BackendError{0, QStringLiteral("session_superseded"),
                        QStringLiteral("signed out or in again while the session was on its way"), {}, {}, {}};
}

// The base class is initialised before m_error, so toString() reads error before it is moved from.
BackendException::BackendException(BackendError error)
    : std::runtime_error(error.toString().toStdString()), m_error(std::move(error))
{
}

} // namespace yorv::backend
