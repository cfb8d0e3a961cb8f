/*
 * Carries either a user or an error text, with success telling which; the two factories keep these
 * fields consistent, while a default-constructed value is a failure without a text.
 */
#pragma once

#include "yorv_login/models/auth_user.h"

#include <optional>

// The outcome of one sign-in or registration.
struct AuthResult {
    bool success = false;
    std::optional<AuthUser> user;
    std::optional<QString> error;

    static AuthResult succeeded(AuthUser user) { return {true, std::move(user), std::nullopt}; }
    static AuthResult failure(QString error) { return {false, std::nullopt, std::move(error)}; }
    // A missing user or error prints as an empty string, so the default value can be logged too.
    QString toString() const
    {
        return success ? QStringLiteral("AuthResult.success(user: ") + (user ? user->toString() : QString())
                             + QStringLiteral(")")
                       : QStringLiteral("AuthResult.failure(error: ") + error.value_or(QString()) + QStringLiteral(")");
    }
};
