#pragma once

#include "backend/result.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace yorv::backend {

// The signed-in account as the auth service describes it.
struct User {
    QString id;
    QString email;
    QString phone;
    QString role;
    QString aud;
    QString createdAt;
    QString updatedAt;
    QString lastSignInAt;
    QString emailConfirmedAt;
    QJsonObject userMetadata;
    QJsonObject appMetadata;
    QJsonArray identities;
    // The whole object as received.
    QJsonObject raw;

    // The name given at sign-up ("user_metadata.username").
    QString username() const { return userMetadata.value(QStringLiteral("username")).toString(); }

    // Needs a string "id"; everything else is optional.
    static Result<User> fromJson(const QJsonObject& object);
    // raw with the fields above written over it.
    QJsonObject toJson() const;
};

} // namespace yorv::backend
