#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace yorv::backend {
struct User;
}

// The signed-in account (not a row of the local store).
struct AuthUser {
    QString id;
    QString email;
    QString username;
    QString name;
    std::optional<QString> avatarUrl;

    // From the backend's user; the sign-in domain suffix maps the e-mail back
    // to the user name when the metadata has none.
    static AuthUser fromBackendUser(const yorv::backend::User& user, const QString& domainSuffix);
    QJsonObject toJson() const;
    QString toString() const;
    bool operator==(const AuthUser&) const = default;
};
