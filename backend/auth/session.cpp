/*
 * Converts between a Session and its JSON and tells when the access token is due to expire.
 * Service answers and stored text share one format, so deserialize ends in fromJson and both pass
 * the same checks. Expiry is kept as an absolute time, which stays right however long the text
 * lies in a store.
 */
#include "backend/auth/session.h"

#include "backend/core/json_number.h"

#include <QJsonDocument>

#include <cmath>

namespace yorv::backend {

namespace {

// Seconds as a whole number in a sane range: a server's 1e300, -5 or 3600.5
// would otherwise overflow the conversion or the expiry arithmetic.
constexpr double kMaxSeconds = 1e11;   // beyond the year 5000

// Leaves out untouched on failure. 3600 is accepted; "3600" as a string, 3600.5 and a value below
// the minimum are not.
bool readSeconds(const QJsonValue& value, qint64& out, double minimum)
{
    if (!value.isDouble())
        return false;
    const double seconds = value.toDouble();
    // The range test is written as a negation so that NaN, which fails every comparison, is
    // refused too.
    if (!(seconds >= minimum && seconds <= kMaxSeconds) || std::floor(seconds) != seconds)
        return false;
    out = static_cast<qint64>(seconds);
    return true;
}

} // namespace

bool Session::expiresWithin(std::chrono::seconds margin, const QDateTime& now) const
{
    // With expiresAt 1000 and a margin of 60, the answer is true from 940 on. Past expiry the
    // difference is negative, hence also true.
    return expiresAt - now.toSecsSinceEpoch() <= margin.count();
}

Result<Session> Session::fromJson(const QJsonObject& object, const QDateTime& now)
{
    Session session;
    const QJsonValue access = object.value(QStringLiteral("access_token"));
    const QJsonValue refresh = object.value(QStringLiteral("refresh_token"));
    if (!access.isString() || access.toString().isEmpty() || !refresh.isString()
        || refresh.toString().isEmpty() || !readSeconds(object.value(QStringLiteral("expires_in")), session.expiresIn, 0))
        return BackendError::invalidResponse(0, QStringLiteral("answer holds no session"));
    session.accessToken = access.toString();
    session.refreshToken = refresh.toString();
    session.tokenType = object.value(QStringLiteral("token_type")).toString(QStringLiteral("bearer"));
    // An absent or zero "expires_at" is replaced: now 1000 plus 3600 gives 4600. The minimum of 1
    // is what makes zero count as absent.
    if (!readSeconds(object.value(QStringLiteral("expires_at")), session.expiresAt, 1))
        session.expiresAt = now.toSecsSinceEpoch() + session.expiresIn;
    auto user = User::fromJson(object.value(QStringLiteral("user")).toObject());
    if (!user.ok())
        return BackendError::invalidResponse(0, QStringLiteral("session without a user"));
    session.user = std::move(user).value();
    return session;
}

// Uses the keys fromJson reads. Times within kMaxSeconds fit a double exactly.
QJsonObject Session::toJson() const
{
    return QJsonObject{{QStringLiteral("access_token"), accessToken},
                       {QStringLiteral("refresh_token"), refreshToken},
                       {QStringLiteral("token_type"), tokenType},
                       {QStringLiteral("expires_in"), static_cast<double>(expiresIn)},
                       {QStringLiteral("expires_at"), static_cast<double>(expiresAt)},
                       {QStringLiteral("user"), user.toJson()}};
}

QByteArray Session::serialize() const
{
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

Result<Session> Session::deserialize(const QByteArray& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return BackendError::invalidResponse(0, QStringLiteral("stored session is not JSON"));
    return fromJson(document.object());
}

} // namespace yorv::backend
