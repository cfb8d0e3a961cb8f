/*
 * Checks two static helpers of the chat screen without opening one, so neither a store nor the
 * backend takes part: reading a voice note's duration text and writing waveform values as text.
 */
#include "screens/chat/chat_screen.h"

#include <gtest/gtest.h>

namespace {

TEST(ChatScreenRulesTest, VoiceDurationTextIsMinutesAndSeconds)
{
    EXPECT_EQ(ChatScreen::parseVoiceDurationMs(QStringLiteral("1:05")), 65000);
    EXPECT_EQ(ChatScreen::parseVoiceDurationMs(QStringLiteral("00:07")), 7000);
    // Minutes may pass 59: 125 * 60000 = 7500000.
    EXPECT_EQ(ChatScreen::parseVoiceDurationMs(QStringLiteral("125:00")), 7500000);
    for (const QString& bad : {QStringLiteral("65"), QStringLiteral("1:05:00"), QStringLiteral("a:05"),
                               QStringLiteral("1:"), QString()})
        EXPECT_FALSE(ChatScreen::parseVoiceDurationMs(bad).has_value()) << bad.toStdString();
}

TEST(ChatScreenRulesTest, WaveformValuesKeepADecimalPoint)
{
    EXPECT_EQ(ChatScreen::waveformText({1.0, 0.5, 0.0, 0.25, 0.1}), QStringLiteral("1.0,0.5,0.0,0.25,0.1"));
    EXPECT_EQ(ChatScreen::waveformText({}), QString());
}

} // namespace
