/*
 * Runs tables of typed text against the username, password and strength functions of the login
 * form and compares the returned messages and grades. The same text is tried as a sign-in and as a
 * new account, since the bool handed to the validators switches the stricter rules on. The
 * functions are called directly with values, so no widget is built and the tests share no state.
 */
#include "screens/auth/login_validation.h"

#include <gtest/gtest.h>

namespace {

// An empty message means the text is accepted.
struct FieldCase {
    const char* text;
    bool isLogin;
    const char* message;
};

TEST(LoginValidation, UsernameRulesDependOnTheMode)
{
    // The long names sit on the upper limit: 26 letters and 4 digits make 30 and pass, a fifth
    // digit makes 31 and fails for a new account.
    const FieldCase cases[] = {
        {"", true, "Please enter your username"},
        {"", false, "Please enter your username"},
        // Signing in takes any name an account may have.
        {"a", true, ""},
        {"abc", true, ""},
        {"abcdefghijklmnopqrstuvwxyz12345", true, ""},
        // A new account: 4 to 30 characters.
        {"a", false, "Username must be at least 4 characters"},
        {"abc", false, "Username must be at least 4 characters"},
        {"abcd", false, ""},
        {"abcdefghijklmnopqrstuvwxyz1234", false, ""},
        {"abcdefghijklmnopqrstuvwxyz12345", false, "Username must be at most 30 characters"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validateUsername(QString::fromUtf8(c.text), c.isLogin), QString::fromUtf8(c.message)) << c.text;
}

TEST(LoginValidation, PasswordRulesFirstFailingRuleWins)
{
    // Length is tested before content, then letter before digit. The umlaut row is long enough and
    // has a digit, so its message shows that letters outside a–z do not count as letters.
    const FieldCase cases[] = {
        {"", true, "Please enter your password"},
        {"x", true, ""},
        {"", false, "Please enter your password"},
        {"ab1", false, "Password must be at least 6 characters"},
        {"123456", false, "Password must contain at least one letter"},
        {"abcdef", false, "Password must contain at least one number"},
        {"ÄÖÜäöü1", false, "Password must contain at least one letter"},
        {"abc123", false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validatePassword(QString::fromUtf8(c.text), c.isLogin), QString::fromUtf8(c.message)) << c.text;
}

TEST(LoginValidation, StrengthCountsTheSixPoints)
{
    // One or two points give Weak, three or four Medium, five or more Strong: "abcdefghij12" earns
    // four and stays Medium.
    const struct {
        const char* password;
        PasswordStrength strength;
    } cases[] = {
        {"", PasswordStrength::None},
        {"a", PasswordStrength::Weak},         // letter
        {"abcdef", PasswordStrength::Weak},    // length 6, letter
        {"abc123", PasswordStrength::Medium},  // length 6, letter, digit
        {"Abc123!", PasswordStrength::Strong}, // 6, letter, digit, special, upper
        {"Abcdefghij1\"", PasswordStrength::Strong},
        {"abcdefghij12", PasswordStrength::Medium}, // 6, 10, letter, digit
        {"~~~~~~", PasswordStrength::Weak},   // "~" is not a listed special character
    };
    for (const auto& c : cases)
        EXPECT_EQ(calculatePasswordStrength(QString::fromUtf8(c.password)), c.strength) << c.password;

    // The label differs from the enum name: Medium is shown as "Fair".
    EXPECT_EQ(passwordStrengthLabel(PasswordStrength::Medium), QStringLiteral("Fair"));
    EXPECT_EQ(passwordStrengthBars(PasswordStrength::Medium), 2);
    EXPECT_EQ(passwordStrengthBars(PasswordStrength::Strong), 3);
}

} // namespace
