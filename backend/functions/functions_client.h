#pragma once

#include "backend/result.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>

namespace yorv::backend {

namespace detail {
struct ClientContext;
}

struct FunctionResponse {
    int httpStatus = 0;
    QString contentType;
    QByteArray body;
    // The parsed body when it is JSON, else undefined.
    QJsonValue json;
};

// Server functions (/functions/v1/<name>). Any status outside 200–299 is an
// error that keeps the body (BackendError::body); its message is the body's
// "message" or "error". On 401 with an expired JWT the session is refreshed
// once and the call repeated.
class FunctionsClient {
public:
    explicit FunctionsClient(std::shared_ptr<detail::ClientContext> context) : m_context(std::move(context)) {}

    // POST <name> with the JSON body (an object or array).
    QCoro::Task<Result<FunctionResponse>> invoke(QString name, QJsonValue body) const;

    static BackendError parseError(int httpStatus, const QByteArray& body);

private:
    std::shared_ptr<detail::ClientContext> m_context;
};

} // namespace yorv::backend
