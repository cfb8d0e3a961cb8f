/*
 * Converts the auth service's account JSON to a User and back. fromJson() copies the known keys
 * into typed fields and keeps the whole object in raw; toJson() starts from raw, so keys without a
 * field of their own survive the round trip.
 */
#include "backend/auth/user.h"

namespace yorv::backend {

Result<User> User::fromJson(const QJsonObject& object)
{
    const QJsonValue id = object.value(QStringLiteral("id"));
    // A missing, numeric or empty id fails the parse. The keys below are not checked: toString(),
    // toObject() and toArray() turn a missing or mistyped value into an empty one.
    if (!id.isString() || id.toString().isEmpty())
        return BackendError::invalidResponse(0, QStringLiteral("user without id"));
    User user;
    user.id = id.toString();
    user.email = object.value(QStringLiteral("email")).toString();
    user.phone = object.value(QStringLiteral("phone")).toString();
    user.role = object.value(QStringLiteral("role")).toString();
    user.aud = object.value(QStringLiteral("aud")).toString();
    user.createdAt = object.value(QStringLiteral("created_at")).toString();
    user.updatedAt = object.value(QStringLiteral("updated_at")).toString();
    user.lastSignInAt = object.value(QStringLiteral("last_sign_in_at")).toString();
    user.emailConfirmedAt = object.value(QStringLiteral("email_confirmed_at")).toString();
    user.userMetadata = object.value(QStringLiteral("user_metadata")).toObject();
    user.appMetadata = object.value(QStringLiteral("app_metadata")).toObject();
    user.identities = object.value(QStringLiteral("identities")).toArray();
    user.raw = object;
    return user;
}

QJsonObject User::toJson() const
{
    // The four timestamps are not written back, so the result has them as raw holds them, even if
    // the fields were changed.
    QJsonObject object = raw;
    object.insert(QStringLiteral("id"), id);
    object.insert(QStringLiteral("email"), email);
    object.insert(QStringLiteral("phone"), phone);
    // An empty role or aud leaves raw's own entry as it is, while email and phone are written even
    // when empty.
    if (!role.isEmpty())
        object.insert(QStringLiteral("role"), role);
    if (!aud.isEmpty())
        object.insert(QStringLiteral("aud"), aud);
    object.insert(QStringLiteral("user_metadata"), userMetadata);
    object.insert(QStringLiteral("app_metadata"), appMetadata);
    object.insert(QStringLiteral("identities"), identities);
    return object;
}

} // namespace yorv::backend
