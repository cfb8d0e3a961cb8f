/*
 * Checks the fields of the sign-in form and rates passwords for the strength meter. The validators
 * test their rules in order and return the text of the first one broken. A password that passes
 * the registration rules rates at least Medium, since length, letter and digit already earn three
 * points.
 */
#include "screens/auth/login_validation.h"

#include "yorv_login/core/username_rule.h"

#include <algorithm>

namespace {

constexpr int kMinRegistrationPassword = 6;

// Plain ranges instead of QChar::isLetter, so "é" does not count as a letter.
bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }
bool isAsciiUpper(QChar c) { return c >= u'A' && c <= u'Z'; }
bool isSpecial(QChar c) { return QStringLiteral("!@#$%^&*(),.?\":{}|<>").contains(c); }

template <typename Predicate>
bool containsAny(const QString& text, Predicate predicate)
{
    return std::any_of(text.begin(), text.end(), predicate);
}

} // namespace

QString validateUsername(const QString& username, bool isLogin)
{
    if (username.isEmpty())
        return QStringLiteral("Please enter your username");
    // A new name meets the rule the sign-in service checks, stated as it is.
    return isLogin ? QString() : UsernameRule::refusal(username);
}

QString validatePassword(const QString& password, bool isLogin)
{
    if (password.isEmpty())
        return QStringLiteral("Please enter your password");
    if (isLogin)
        return {};
    // size() counts UTF-16 units, so an emoji outside the basic plane counts as two.
    if (password.size() < kMinRegistrationPassword)
        return QStringLiteral("Password must be at least 6 characters");
    if (!containsAny(password, isAsciiLetter))
        return QStringLiteral("Password must contain at least one letter");
    if (!containsAny(password, isAsciiDigit))
        return QStringLiteral("Password must contain at least one number");
    return {};
}

PasswordStrength calculatePasswordStrength(const QString& password)
{
    if (password.isEmpty())
        return PasswordStrength::None;
    int points = 0;
    // Each test adds 0 or 1. "Abc123" earns length, letter, digit and upper case, 4 points, so
    // Medium; "Abc123!" earns 5, so Strong.
    points += password.size() >= 6;
    points += password.size() >= 10;
    points += containsAny(password, isAsciiLetter);
    points += containsAny(password, isAsciiDigit);
    points += containsAny(password, isSpecial);
    points += containsAny(password, isAsciiUpper);
    if (points <= 2)
        return PasswordStrength::Weak;
    return points <= 4 ? PasswordStrength::Medium : PasswordStrength::Strong;
}

QString passwordStrengthLabel(PasswordStrength strength)
{
    switch (strength) {
    case PasswordStrength::Weak: return QStringLiteral("Weak");
    case PasswordStrength::Medium: return QStringLiteral("Fair");
    case PasswordStrength::Strong: return QStringLiteral("Strong");
    case PasswordStrength::None: break;
    }
    return {};
}

int passwordStrengthBars(PasswordStrength strength)
{
    // Relies on the declaration order None = 0 to Strong = 3; reordering the enum would change the
    // bars.
    return static_cast<int>(strength);
}
