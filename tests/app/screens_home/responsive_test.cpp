/*
 * Checks the small rules behind the home screens by calling them directly with fixed inputs:
 * layout and dialog limits, relative times, avatar colours and letters, badges and status dots,
 * cleaned display text and the search pattern. Most expectations sit on both sides of a limit, so
 * a shifted comparison fails. No server is started, and the current time is passed in where it
 * matters. The platform override is the one piece of shared state, and its fixture clears it after
 * each test.
 */
#include "screens/chat_list/chat_list_model.h"
#include "screens/chat_list/chat_list_tile.h"
#include "screens/home/responsive_helper.h"
#include "screens/new_chat/new_chat_screen.h"
#include "widgets/avatar/colorful_avatar.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {

// The override is static and would otherwise carry over into later tests. TearDown() clears it
// even when an assertion has failed.
class ResponsiveHelperTest : public ::testing::Test {
protected:
    void TearDown() override { ResponsiveHelper::setPlatformOverride(std::nullopt); }
};

TEST_F(ResponsiveHelperTest, TwoPanesFrom600OnDesktopsAndFrom900Everywhere)
{
    struct Case {
        TargetPlatform platform;
        int width;
        bool twoPanes;
    };
    // Linux changes between 599 and 600. Width 700 gives two panes on Windows but one on Android,
    // which has two at 900, while iOS still has one at 899.
    const Case cases[] = {
        {TargetPlatform::Windows, 700, true},  {TargetPlatform::Android, 700, false},
        {TargetPlatform::Android, 900, true},  {TargetPlatform::IOS, 899, false},
        {TargetPlatform::Linux, 600, true},    {TargetPlatform::Linux, 599, false},
        {TargetPlatform::MacOS, 600, true},    {TargetPlatform::Fuchsia, 950, true},
    };
    for (const Case& c : cases) {
        ResponsiveHelper::setPlatformOverride(c.platform);
        EXPECT_EQ(ResponsiveHelper::shouldShowDesktopLayout(c.width), c.twoPanes)
            << "platform " << int(c.platform) << " width " << c.width;
    }
    // The loop leaves Fuchsia set as the platform, so these two calls read the width limit under
    // that override.
    EXPECT_TRUE(ResponsiveHelper::isDesktop(600));
    EXPECT_FALSE(ResponsiveHelper::isDesktop(599));
}

TEST_F(ResponsiveHelperTest, DialogLimitsFollowTheWindowWidth)
{
    EXPECT_EQ(ResponsiveHelper::getDialogConstraints(950).maximum, QSize(600, 800));
    EXPECT_EQ(ResponsiveHelper::getDialogConstraints(900).maximum, QSize(600, 800));
    EXPECT_EQ(ResponsiveHelper::getDialogConstraints(700).maximum, QSize(500, 700));
    EXPECT_EQ(ResponsiveHelper::getDialogConstraints(600).maximum, QSize(500, 700));
    // Below 600 the maximum is an empty optional and not a size, so a caller has to test it before
    // use.
    EXPECT_FALSE(ResponsiveHelper::getDialogConstraints(599).maximum.has_value());
    EXPECT_EQ(ResponsiveHelper::getDialogConstraints(950).minimum, QSize(0, 0));
}

TEST(FormatTimeTest, WholeUnitsTruncated)
{
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-10T12:00:00Z"), Qt::ISODate);
    struct Case {
        std::optional<qint64> secondsAgo;
        const char* text;
    };
    // Units are cut off, not rounded: 3599 seconds are 59 full minutes, 86399 seconds are 23 full
    // hours, and 25 hours make one day. Days are the largest unit here, so ten of them stay "10d
    // ago".
    const Case cases[] = {
        {std::nullopt, "Now"},   {0, "Just now"},     {59, "Just now"},    {61, "1m ago"},
        {3599, "59m ago"},       {3600, "1h ago"},    {86399, "23h ago"},  {25 * 3600, "1d ago"},
        {10 * 86400, "10d ago"}, {-3600, "Just now"}, // a time in the future
    };
    for (const Case& c : cases) {
        std::optional<QDateTime> time;
        // Negating the age gives an earlier time, and an age of -3600 lands one hour after now.
        // Without an age the time stays empty, which is not the same as zero seconds.
        if (c.secondsAgo)
            time = now.addSecs(-*c.secondsAgo);
        EXPECT_EQ(ChatListModel::_formatTime(time, now), QString::fromLatin1(c.text))
            << (c.secondsAgo ? *c.secondsAgo : -1);
    }
}

TEST(ColorfulAvatarTest, HashPaletteAndInitial)
{
    // Exact values are pinned because a change in the hash or the palette would change the colours
    // of names.
    EXPECT_EQ(ColorfulAvatar::hashOf(QStringLiteral("abc")), 756227931u);
    EXPECT_EQ(ColorfulAvatar::_getColorScheme(QStringLiteral("abc")).background, QColor::fromRgba(0xFFFECDD3));
    EXPECT_EQ(ColorfulAvatar::_getColorScheme(QStringLiteral("abc")).text, QColor::fromRgba(0xFF9F1239));
    // An empty name still has a hash and a colour scheme, so callers need no special case for it.
    EXPECT_EQ(ColorfulAvatar::hashOf(QString()), 1u);
    EXPECT_EQ(ColorfulAvatar::_getColorScheme(QString()).background, QColor::fromRgba(0xFFD4C5E8));

    EXPECT_EQ(ColorfulAvatar::initialOf(QStringLiteral("bob")), QStringLiteral("B"));
    EXPECT_EQ(ColorfulAvatar::initialOf(QString()), QStringLiteral("?"));
    // Direction overrides and controls never become the letter.
    EXPECT_EQ(ColorfulAvatar::initialOf(QStringLiteral("\u202E\u0007eve")), QStringLiteral("E"));
    // A name made up only of skipped characters ends like an empty one.
    EXPECT_EQ(ColorfulAvatar::initialOf(QStringLiteral("\u202E")), QStringLiteral("?"));
    // An emoji stays whole.
    EXPECT_EQ(ColorfulAvatar::initialOf(QStringLiteral("\U0001F600 smile")), QStringLiteral("\U0001F600"));
}

TEST(ChatListTileTest, BadgeAndStatusDot)
{
    ChatListTile tile;
    tile.unreadCount = 0;
    EXPECT_EQ(tile.badgeText(), QString());
    // The last count shown in full; from 100 on the badge stops growing.
    tile.unreadCount = 99;
    EXPECT_EQ(tile.badgeText(), QStringLiteral("99"));
    tile.unreadCount = 100;
    EXPECT_EQ(tile.badgeText(), QStringLiteral("99+"));

    struct Case {
        std::optional<QString> status;
        QString sender;
        ChatListTile::StatusDot dot;
    };
    const QString me = QStringLiteral("me");
    // A dot needs two things: the last message is the user's own, and its status is read or
    // delivered. The last case is a read message from the other person, which has none.
    const Case cases[] = {
        {QStringLiteral("read"), me, ChatListTile::StatusDot::Read},
        {QStringLiteral("delivered"), me, ChatListTile::StatusDot::Delivered},
        {QStringLiteral("sent"), me, ChatListTile::StatusDot::None},
        {QStringLiteral("sending"), me, ChatListTile::StatusDot::None},
        {QStringLiteral("failed"), me, ChatListTile::StatusDot::None},
        {std::nullopt, me, ChatListTile::StatusDot::None},
        {QStringLiteral("read"), QStringLiteral("peer"), ChatListTile::StatusDot::None},
    };
    for (const Case& c : cases) {
        ChatListTile t;
        t.currentUserId = me;
        t.lastMessageSenderId = c.sender;
        t.lastMessageStatus = c.status;
        EXPECT_EQ(t.statusDot(), c.dot) << c.status.value_or(QStringLiteral("none")).toStdString();
    }
    // With no current user set, the sender cannot be recognised as oneself, so even a read message
    // shows no dot.
    ChatListTile signedOut;
    signedOut.lastMessageSenderId = me;
    signedOut.lastMessageStatus = QStringLiteral("read");
    EXPECT_EQ(signedOut.statusDot(), ChatListTile::StatusDot::None);
}

TEST(DisplaySafeTextTest, ControlsAndOverridesCannotReorderOrBreakALine)
{
    // Left in place, the override would draw the rest from right to left, and "gnp.exe" would look
    // like "exe.png".
    EXPECT_EQ(displaySafeText(QStringLiteral("Bob\u202Egnp.exe")), QStringLiteral("Bobgnp.exe"));
    // Direction marks vanish without leaving a space, unlike the line breaks and tabs below.
    EXPECT_EQ(displaySafeText(QStringLiteral("a\u2066b\u2069c\u200Fd")), QStringLiteral("abcd"));
    // A break or tab between words becomes one space, and the pair at the end leaves nothing
    // behind.
    EXPECT_EQ(displaySafeText(QStringLiteral("line one\nline\ttwo\r\n")), QStringLiteral("line one line two"));
    EXPECT_EQ(displaySafeText(QStringLiteral("\u0000\u001Bname")), QStringLiteral("name"));
    // Joined emoji keep their joiner.
    EXPECT_EQ(displaySafeText(QStringLiteral("\U0001F468\u200D\U0001F469")), QStringLiteral("\U0001F468\u200D\U0001F469"));

    const QString huge(100 * 1024, QChar(u'x'));
    EXPECT_EQ(displaySafeText(huge).size(), 300);
    // Never half of a surrogate pair at the cut.
    const QString emoji = QString(299, QChar(u'a')) + QStringLiteral("\U0001F600");
    // The 299 letters and the emoji's two units make 301, so a plain cut at 300 would keep only
    // the first half of the pair.
    EXPECT_FALSE(displaySafeText(emoji).back().isHighSurrogate());
}

TEST(UsernamePatternTest, WildcardsOfTheQueryAreLiteral)
{
    // The outer stars let the text stand anywhere in the name. Underscore, percent and backslash
    // from the query each get a backslash in front.
    EXPECT_EQ(NewChatScreen::usernamePattern(QStringLiteral("al")), QStringLiteral("*al*"));
    EXPECT_EQ(NewChatScreen::usernamePattern(QStringLiteral("a_b")), QStringLiteral("*a\\_b*"));
    EXPECT_EQ(NewChatScreen::usernamePattern(QStringLiteral("50%")), QStringLiteral("*50\\%*"));
    EXPECT_EQ(NewChatScreen::usernamePattern(QStringLiteral("a\\b")), QStringLiteral("*a\\\\b*"));
    // A typed star turns into an underscore, which matches any one character. The pattern is thus
    // wider than the query, and axb fits it too.
    EXPECT_EQ(NewChatScreen::usernamePattern(QStringLiteral("a*b")), QStringLiteral("*a_b*"));
}

} // namespace
