/*
 * Keeps an access and refresh token pair with its user id, a version number and a write time in
 * secure storage, and reads time claims out of JSON Web Tokens. A write raises the stored version,
 * stores the five values and reads the two tokens back, so true means that the storage returned
 * what was given. Storage exceptions end here, as a log line or as an empty optional, false or 0.
 * The claim readers share payloadOf(), which can throw; expiryOf() passes that on, while the other
 * two turn it into a result.
 */
#include "services/identity/secure_token_manager.h"

#include "services/identity/identity_platform.h"
#include "utils/logger.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A missing or non-numeric text counts as 0: "7" gives 7, "x" gives 0.
int parseVersion(const std::optional<QString>& text)
{
    bool ok = false;
    const int version = text.value_or(QStringLiteral("0")).toInt(&ok);
    return ok ? version : 0;
}

// Stored as UTC so that another process's clock zone does not matter.
QString nowText() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }

std::optional<QDateTime> parseTime(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    // nowText() writes the format with milliseconds; the plain one is tried for a text that the
    // first does not accept.
    QDateTime time = QDateTime::fromString(*text, Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::fromString(*text, Qt::ISODate);
    if (!time.isValid())
        return std::nullopt;
    return time;
}

qsizetype lengthOf(const std::optional<QString>& value) { return value ? value->size() : 0; }

} // namespace

QCoro::Task<std::optional<SecureTokenData>> SecureTokenManager::readTokens()
{
    try {
        auto storage = IdentityPlatform::secureStorage();
        const auto access = co_await storage->read(kAccessTokenKey);
        const auto refresh = co_await storage->read(kRefreshTokenKey);
        const auto userId = co_await storage->read(kUserIdKey);
        const auto version = co_await storage->read(kVersionKey);
        const auto lastRefresh = co_await storage->read(kLastRefreshKey);
        // Both tokens are required, while a missing user id, version or time still gives a result.
        if (!access || !refresh) {
            Logger::warning(QStringLiteral("⚠️ SECURE: No tokens found in secure storage"));
            co_return std::nullopt;
        }
        SecureTokenData data{*access, *refresh, userId, parseVersion(version), parseTime(lastRefresh)};
        Logger::info(QStringLiteral("🔑 SECURE: Read tokens (version %1, access %2 chars, refresh %3 chars)")
                         .arg(data.version)
                         .arg(data.accessToken.size())
                         .arg(data.refreshToken.size()));
        co_return data;
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ SECURE: Error reading tokens: ") + QString::fromUtf8(error.what()));
        co_return std::nullopt;
    }
}

QCoro::Task<bool> SecureTokenManager::writeTokens(QString accessToken, QString refreshToken, QString userId)
{
    try {
        auto storage = IdentityPlatform::secureStorage();
        // The stored number is the base, not a counter in memory, so the count goes on after a
        // restart: stored "4" gives 5, nothing stored gives 1.
        const int version = parseVersion(co_await storage->read(kVersionKey)) + 1;
        Logger::info(QStringLiteral("💾 SECURE: Writing tokens with version ") + QString::number(version));
        co_await storage->write(kAccessTokenKey, accessToken);
        co_await storage->write(kRefreshTokenKey, refreshToken);
        co_await storage->write(kUserIdKey, userId);
        // The version follows the tokens and the user id, so a write that throws before this point
        // leaves the old number in place.
        co_await storage->write(kVersionKey, QString::number(version));
        co_await storage->write(kLastRefreshKey, nowText());
        // Reading back finds a storage that took the write without keeping it. A missing value
        // compares unequal to every string, even an empty one. A mismatch is reported, but the
        // stored values are not rolled back.
        const auto savedAccess = co_await storage->read(kAccessTokenKey);
        const auto savedRefresh = co_await storage->read(kRefreshTokenKey);
        if (savedAccess == accessToken && savedRefresh == refreshToken) {
            Logger::info(QStringLiteral("✅ SECURE: Tokens saved and verified (version %1, access %2 chars, refresh %3 chars)")
                             .arg(version)
                             .arg(accessToken.size())
                             .arg(refreshToken.size()));
            co_return true;
        }
        Logger::error(QStringLiteral("❌ CRITICAL: Secure storage write verification FAILED"));
        Logger::error(QStringLiteral("   Access token length expected: ") + QString::number(accessToken.size()));
        Logger::error(QStringLiteral("   Access token length saved: ") + QString::number(lengthOf(savedAccess)));
        Logger::error(QStringLiteral("   Refresh token length expected: ") + QString::number(refreshToken.size()));
        Logger::error(QStringLiteral("   Refresh token length saved: ") + QString::number(lengthOf(savedRefresh)));
        co_return false;
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ SECURE: Error writing tokens: ") + QString::fromUtf8(error.what()));
        co_return false;
    }
}

// The version goes too, so getCurrentVersion() then gives 0 and the next write starts again at 1.
QCoro::Task<void> SecureTokenManager::clearTokens()
{
    try {
        auto storage = IdentityPlatform::secureStorage();
        for (const QString& key : {kAccessTokenKey, kRefreshTokenKey, kUserIdKey, kVersionKey, kLastRefreshKey})
            co_await storage->remove(key);
        Logger::info(QStringLiteral("🗑️ SECURE: All tokens cleared from secure storage"));
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ SECURE: Error clearing tokens: ") + QString::fromUtf8(error.what()));
    }
}

QCoro::Task<int> SecureTokenManager::getCurrentVersion()
{
    try {
        auto storage = IdentityPlatform::secureStorage();
        co_return parseVersion(co_await storage->read(kVersionKey));
    } catch (const std::exception&) {
        // The same answer as for no stored version, so a caller cannot tell the two apart.
        co_return 0;
    }
}

// Needs both tokens, as readTokens() does, but looks at neither their content nor their expiry.
QCoro::Task<bool> SecureTokenManager::hasTokens()
{
    try {
        auto storage = IdentityPlatform::secureStorage();
        const auto access = co_await storage->read(kAccessTokenKey);
        const auto refresh = co_await storage->read(kRefreshTokenKey);
        co_return access.has_value() && refresh.has_value();
    } catch (const std::exception&) {
        co_return false;
    }
}

std::optional<QJsonObject> SecureTokenManager::payloadOf(const QString& accessToken)
{
    const QStringList parts = accessToken.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return std::nullopt;
    // JWT parts use the URL-safe alphabet. The abort flag makes a foreign character fail the
    // decoding; without it the decoder would skip the character and go on with altered bytes.
    const auto decoded = QByteArray::fromBase64Encoding(
        parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw std::runtime_error("payload is not base64url");
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(decoded.decoded, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        throw std::runtime_error("payload is not a JSON object");
    return doc.object();
}

std::optional<qint64> SecureTokenManager::expiryOf(const QString& accessToken)
{
    const std::optional<QJsonObject> payload = payloadOf(accessToken);
    if (!payload)
        return std::nullopt;
    const QJsonValue exp = payload->value(QStringLiteral("exp"));
    // A token without the claim gives none; a claim of the wrong type or range throws below.
    if (exp.isUndefined() || exp.isNull())
        return std::nullopt;
    const double value = exp.toDouble(-1);
    // The cast there and back catches fractions: 1700000000.5 becomes 1700000000 and differs. A
    // number in quotes fails isDouble(), while 0 and 253402300799 are both accepted.
    if (!exp.isDouble() || value != static_cast<double>(static_cast<qint64>(value)) || value < 0 || value > 253402300799.0)
        throw std::runtime_error("\"exp\" is not a whole number of seconds");
    return static_cast<qint64>(value);
}

std::optional<qint64> SecureTokenManager::issuedAtOf(const QString& accessToken)
{
    try {
        const std::optional<QJsonObject> payload = payloadOf(accessToken);
        if (!payload)
            return std::nullopt;
        const QJsonValue iat = payload->value(QStringLiteral("iat"));
        const double value = iat.toDouble(-1);
        // A malformed claim gives none here where expiryOf() throws, and 0 is refused as well, so
        // a returned value is at least 1.
        if (!iat.isDouble() || value != static_cast<double>(static_cast<qint64>(value)) || value <= 0
            || value > 253402300799.0)
            return std::nullopt;
        return static_cast<qint64>(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A wrong shape, a missing claim and a thrown error all answer true, so false means that a
// readable expiry lies at least 120 seconds ahead.
bool SecureTokenManager::isTokenExpiringSoon(const QString& accessToken)
{
    try {
        if (accessToken.split(QLatin1Char('.')).size() != 3)
            return true;
        const auto exp = expiryOf(accessToken);
        if (!exp)
            return true;
        const qint64 seconds = *exp - QDateTime::currentSecsSinceEpoch();
        const qint64 minutes = seconds / 60;  // truncated towards zero
        // 119 seconds give 1 and count as soon, 120 give 2 and do not; a token that expired 30
        // seconds ago gives 0.
        if (minutes < 2) {
            Logger::info(QStringLiteral("⏰ SECURE: Token expiring in ") + QString::number(minutes)
                         + QStringLiteral(" minutes"));
            return true;
        }
        return false;
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ SECURE: Error checking token expiry: ") + QString::fromUtf8(error.what()));
        return true;
    }
}
