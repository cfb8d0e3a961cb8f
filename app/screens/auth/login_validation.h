#pragma once

#include <QString>

// How hard the typed password is to guess, in rising order.
enum class PasswordStrength { None, Weak, Medium, Strong };

// Field checks of the sign-in form; an empty result means valid. The
// registration rules only apply when isLogin is false.
QString validateUsername(const QString& username, bool isLogin);
QString validatePassword(const QString& password, bool isLogin);

// One point each for: 6+ characters, 10+ characters, an ASCII letter, a
// digit, a listed special character, an upper-case ASCII letter.
PasswordStrength calculatePasswordStrength(const QString& password);
// "Weak", "Fair", "Strong"; empty for None.
QString passwordStrengthLabel(PasswordStrength strength);
// Filled bars of the meter: 0 to 3.
int passwordStrengthBars(PasswordStrength strength);
