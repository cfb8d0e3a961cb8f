// The automation server's record of what the window showed and what the
// voice player reported, read through its commands as a driving test reads
// it, after the moment itself has passed.
#include "automation/ui_automation_server.h"
#include "services/media/voice_message_manager.h"
#include "widgets/image_picker/message_bar.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QTest>
#include <QUuid>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// Drives the server by calling handle() with the JSON commands themselves. The server is a member,
// so it exists before a test body shows its first widget or emits its first signal.
class UiHistoryTest : public ::testing::Test {
protected:
    QJsonArray shown(const QString& name)
    {
        return m_server.handle({{QStringLiteral("cmd"), QStringLiteral("shown")}, {QStringLiteral("name"), name}})
            .value(QStringLiteral("texts"))
            .toArray();
    }

    QJsonArray voiceEvents()
    {
        return m_server.handle({{QStringLiteral("cmd"), QStringLiteral("voiceEvents")}})
            .value(QStringLiteral("events"))
            .toArray();
    }

    // The random part gives each test's server its own name, so that test processes running side
    // by side do not meet on one.
    UiAutomationServer m_server{QStringLiteral("yorv-history-") + QUuid::createUuid().toString(QUuid::Id128)};
};

TEST_F(UiHistoryTest, NoticesAreKeptInTheOrderTheyAppearedAfterTheyAreGone)
{
    QWidget window;
    window.resize(640, 480);
    window.show();
    MessageBar::post(&window, QStringLiteral("Profile updated successfully"), Qt::darkGreen, 10ms);
    MessageBar::post(&window, QStringLiteral("Profile photo removed successfully"), Qt::darkGreen, 10ms);
    // Waits until no bar is left on the window, so the record is read only after both notices have
    // gone. The 30000 ms are an upper limit; the wait ends as soon as the condition holds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return MessageBar::current(&window) == nullptr; }, 30000));

    const QJsonArray texts = shown(QStringLiteral("message_bar"));
    // Comparing the whole array checks the order and also that neither notice was recorded twice.
    EXPECT_EQ(texts, QJsonArray({QStringLiteral("Profile updated successfully"),
                                 QStringLiteral("Profile photo removed successfully")}));
    // By its accessible name too.
    EXPECT_EQ(shown(QStringLiteral("Profile photo removed successfully")).size(), 1);
}

TEST_F(UiHistoryTest, AControlCountsEachTimeItAppearsAndNotWhileHidden)
{
    QWidget window;
    auto* banner = new QLabel(QStringLiteral("Invalid login credentials"), &window);
    banner->setObjectName(QStringLiteral("error_banner"));
    // Hidden explicitly, because showing a parent also shows the children that were not.
    banner->hide();
    window.show();
    EXPECT_EQ(shown(QStringLiteral("error_banner")), QJsonArray());

    banner->show();
    banner->hide();
    // The text changes while the label is hidden, so "Network error" can enter the record only
    // through the second show().
    banner->setText(QStringLiteral("Network error"));
    banner->show();
    EXPECT_EQ(shown(QStringLiteral("error_banner")),
              QJsonArray({QStringLiteral("Invalid login credentials"), QStringLiteral("Network error")}));
    // An unknown name gives an empty list, the same answer as a control that has not appeared yet.
    EXPECT_EQ(shown(QStringLiteral("no_such_control")), QJsonArray());
}

// Emits the player's signal by hand, so nothing has to be played for the record to fill.
TEST_F(UiHistoryTest, TheVoicePlayersEventsAreKeptWithTheirPositions)
{
    VoiceMessageManager& voices = VoiceMessageManager::instance();
    emit voices.stateChanged(VoiceMessageState::playing(QStringLiteral("m1"), 0ms, 3000ms));
    emit voices.stateChanged(VoiceMessageState::playing(QStringLiteral("m1"), 1200ms, 3000ms));
    emit voices.stateChanged(VoiceMessageState::autoPlayNext(QStringLiteral("m1"), QStringLiteral("m2")));
    emit voices.stateChanged(VoiceMessageState::paused(QStringLiteral("m2"), 400ms, 2000ms));

    const QJsonArray events = voiceEvents();
    // Must stop the test on a mismatch: the loop below indexes the four expected entries by the
    // number of events received.
    ASSERT_EQ(events.size(), 4);
    // Positions are plain milliseconds, so 1200ms becomes 1200. The autoPlayNext entry has the
    // following message in place of a position, and since whole objects are compared, an extra key
    // such as the duration would fail.
    const QJsonObject expected[] = {
        {{QStringLiteral("message"), QStringLiteral("m1")}, {QStringLiteral("state"), QStringLiteral("playing")},
         {QStringLiteral("position"), 0}},
        {{QStringLiteral("message"), QStringLiteral("m1")}, {QStringLiteral("state"), QStringLiteral("playing")},
         {QStringLiteral("position"), 1200}},
        {{QStringLiteral("message"), QStringLiteral("m1")}, {QStringLiteral("state"), QStringLiteral("autoPlayNext")},
         {QStringLiteral("next"), QStringLiteral("m2")}},
        {{QStringLiteral("message"), QStringLiteral("m2")}, {QStringLiteral("state"), QStringLiteral("paused")},
         {QStringLiteral("position"), 400}},
    };
    for (qsizetype i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i].toObject(), expected[i]) << i;
}

} // namespace
