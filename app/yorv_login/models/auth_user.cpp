/*
 * Converts a backend user into the account record used by the sign-in code, and that record into
 * JSON or log text. fromBackendUser() settles the user name from several sources, and the other
 * two methods only read the fields.
 */
#include "yorv_login/models/auth_user.h"

#include "backend/auth/user.h"

AuthUser AuthUser::fromBackendUser(const yorv::backend::User& user, const QString& domainSuffix)
{
    AuthUser result;
    result.id = user.id;
    result.email = user.email;
    const QJsonValue username = user.userMetadata.value(QStringLiteral("username"));
    // A string in the metadata wins, even an empty one. Otherwise the suffix is cut from the
    // e-mail, and an e-mail with a different ending serves whole as the name.
    if (username.isString()) {
        result.username = username.toString();
    } else if (!domainSuffix.isEmpty() && user.email.endsWith(domainSuffix)) {
        result.username = user.email.left(user.email.size() - domainSuffix.size());
    } else {
        result.username = user.email;
    }
    // A missing or non-string name becomes an empty string, while a missing avatar leaves
    // avatarUrl unset.
    result.name = user.userMetadata.value(QStringLiteral("name")).toString();
    const QJsonValue avatar = user.userMetadata.value(QStringLiteral("avatar_url"));
    if (avatar.isString())
        result.avatarUrl = avatar.toString();
    return result;
}

QJsonObject AuthUser::toJson() const
{
    QJsonObject json{{QStringLiteral("id"), id},
                     {QStringLiteral("email"), email},
                     {QStringLiteral("username"), username},
                     {QStringLiteral("name"), name}};
    // The key is left out when there is no avatar, rather than written as null.
    if (avatarUrl)
        json.insert(QStringLiteral("avatar_url"), *avatarUrl);
    return json;
}

QString AuthUser::toString() const
{
    return QStringLiteral("User(id: ") + id + QStringLiteral(", email: ") + email + QStringLiteral(", username: ")
           + username + QStringLiteral(", name: ") + name + QStringLiteral(")");
}
