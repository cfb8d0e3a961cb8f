#pragma once

#include <QString>

// The rule a new user name must meet: the sign-in screen checks it as the
// user types, the sign-in service again before it asks the backend. A name
// that signs in is not held to it: older accounts may have shorter names.
namespace UsernameRule {

inline constexpr int kMinLength = 4;
// The user name column's limit.
inline constexpr int kMaxLength = 30;

// Why a new account cannot take the name; empty when it can.
inline QString refusal(const QString& username)
{
    if (username.size() < kMinLength)
        return QStringLiteral("Username must be at least %1 characters").arg(kMinLength);
    if (username.size() > kMaxLength)
        return QStringLiteral("Username must be at most %1 characters").arg(kMaxLength);
    return {};
}

} // namespace UsernameRule
