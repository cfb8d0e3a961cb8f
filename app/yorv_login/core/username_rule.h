#pragma once

#include <QString>

// The one rule a new user name must meet: the sign-in screen checks it as
// the user types, the sign-in service again before it asks the backend.
namespace UsernameRule {

inline constexpr int kMinLength = 3;
inline constexpr int kMaxLength = 30;

inline bool fits(const QString& username)
{
    return username.size() >= kMinLength && username.size() <= kMaxLength;
}

inline QString refusal()
{
    return QStringLiteral("Username must be between %1 and %2 characters").arg(kMinLength).arg(kMaxLength);
}

} // namespace UsernameRule
