/*
 * Pins the names, the order and the acknowledged set of message statuses. Apart from the round
 * trip of the six values, the tests pass plain strings to static functions, so they also cover
 * text that matches no status. Such text has no status when parsed, yet it can still be ranked and
 * compared.
 */
#include "models/message_status.h"

#include <gtest/gtest.h>

namespace {

TEST(MessageStatusTest, NamesRoundTripAndUnknownTextHasNoStatus)
{
    for (MessageStatus::Value value : {MessageStatus::failed, MessageStatus::pending, MessageStatus::sending,
                                       MessageStatus::sent, MessageStatus::delivered, MessageStatus::read}) {
        const MessageStatus status(value);
        ASSERT_TRUE(MessageStatus::fromName(status.name()).has_value()) << status.name().toStdString();
        EXPECT_EQ(*MessageStatus::fromName(status.name()), value);
    }
    // Matching is exact: a capital letter, a trailing newline or a null string gives no status
    // instead of a near match.
    EXPECT_FALSE(MessageStatus::fromName(QStringLiteral("Sent")).has_value());
    EXPECT_FALSE(MessageStatus::fromName(QStringLiteral("sent\n")).has_value());
    EXPECT_FALSE(MessageStatus::fromName(QString()).has_value());
}

TEST(MessageStatusTest, OneOrderForStoreManagerAndScreens)
{
    struct Case {
        const char* stored;
        const char* requested;
        bool forward;
    };
    // Forward means strictly later, so "sent" to "sent" is refused. Unknown text ranks with
    // "failed", below "sending": "weird" to "sending" moves on, and "sending" to "weird" does not.
    const Case cases[] = {
        {"sending", "sent", true},     {"sent", "delivered", true},   {"delivered", "read", true},
        {"read", "delivered", false},  {"sent", "sent", false},       {"sending", "failed", false},
        {"sent", "pending", false},    {"failed", "sending", true},   {"pending", "sending", true},
        {"failed", "pending", false},  {"weird", "sending", true},    {"sending", "weird", false},
        {"uploading", "sent", true},   {"read", "read", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MessageStatus::isForward(QString::fromLatin1(c.stored), QString::fromLatin1(c.requested)), c.forward)
            << c.stored << " -> " << c.requested;
    EXPECT_EQ(MessageStatus::rank(QStringLiteral("read")), 4);
    EXPECT_EQ(MessageStatus::rank(QStringLiteral("failed")), MessageStatus::rank(QStringLiteral("anything")));
}

TEST(MessageStatusTest, OnlyDeliveredAndReadAreAcknowledged)
{
    EXPECT_TRUE(MessageStatus::isAcknowledged(QStringLiteral("delivered")));
    EXPECT_TRUE(MessageStatus::isAcknowledged(QStringLiteral("read")));
    EXPECT_FALSE(MessageStatus::isAcknowledged(QStringLiteral("sent")));
    EXPECT_FALSE(MessageStatus::isAcknowledged(QStringLiteral("failed")));
}

} // namespace
