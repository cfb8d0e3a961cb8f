#include "backend/backend_error.h"

namespace yorv::backend {

bool BackendError::isRetryable() const
{
    return httpStatus == 0 || httpStatus == 500 || httpStatus == 502 || httpStatus == 503
           || httpStatus == 504;
}

QString BackendError::toString() const
{
    QString text = code.isEmpty() ? message : code + QStringLiteral(": ") + message;
    if (httpStatus > 0)
        text += QStringLiteral(" (HTTP %1)").arg(httpStatus);
    return text;
}

BackendException::BackendException(BackendError error)
    : std::runtime_error(error.toString().toStdString()), m_error(std::move(error))
{
}

} // namespace yorv::backend
