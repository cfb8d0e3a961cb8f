// The notification service over the desktop notification server of a
// private session bus: grouped notifications, their clearing, chosen
// notifications and what happens when the server is missing or refuses.

#include "platform/local_notifications.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "plugins/notifications/freedesktop_notifications.h"
#include "plugins/preferences/json_preferences.h"
#include "services/notification_service.h"
#include "tests/notifications/notification_bus.h"
#include "tests/support/wait.h"
#include "utils/logger.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using yorv::platform::PlatformRegistry;
using yorv::test::PrivateSessionBus;
using yorv::test::RecordingNotificationServer;
using yorv::test::waitUntil;

const QString kConversation = QStringLiteral("3f2a9c1e-0000-4000-8000-000000000001");
const QString kSender = QStringLiteral("7b1d2c3e-0000-4000-8000-000000000002");

template <typename T>
T run(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

class NotificationServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_bus.start()) << m_bus.errorText().toStdString();
        ASSERT_TRUE(m_bus.serveNotifications(m_server)) << m_bus.errorText().toStdString();
        m_preferences = std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath(QStringLiteral("preferences.json")));
        PlatformRegistry::instance().clear();
        PlatformRegistry::instance().provide<yorv::platform::Preferences>(m_preferences);
        useNotificationServer();
        NotificationService::setNavigationCallback(nullptr);
        NotificationService::renewInstance();
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) { m_log << entry.message; });
    }

    void TearDown() override
    {
        Logger::setDeveloperLogSink(nullptr);
        NotificationService::setNavigationCallback(nullptr);
        NotificationService::renewInstance();
        PlatformRegistry::instance().clear();
    }

    void useNotificationServer()
    {
        m_local = std::make_shared<yorv::plugins::FreedesktopNotifications>(
            m_bus.connect(QStringLiteral("client")),
            std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath(QStringLiteral("notification_ids.json"))));
        PlatformRegistry::instance().provide<yorv::platform::LocalNotifications>(m_local);
    }

    // Notifications made in one millisecond share an id; real messages
    // arrive further apart.
    void show(const QString& text, const QString& name = QStringLiteral("Ann"))
    {
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        run(NotificationService::instance()->showGroupedNotification(kConversation, text, kSender, name));
        waitUntil([&] { return QDateTime::currentMSecsSinceEpoch() > before; });
    }

    bool logged(const QString& prefix) const
    {
        return std::any_of(m_log.begin(), m_log.end(), [&](const QString& line) { return line.startsWith(prefix); });
    }

    QTemporaryDir m_dir;
    PrivateSessionBus m_bus;
    RecordingNotificationServer m_server;
    std::shared_ptr<yorv::plugins::JsonPreferences> m_preferences;
    std::shared_ptr<yorv::plugins::FreedesktopNotifications> m_local;
    QStringList m_log;
};

TEST_F(NotificationServiceTest, ACatchUpOfSeveralMessagesShowsTheNewestOnceWithEveryLine)
{
    show(QStringLiteral("one"));
    const QStringList texts{QStringLiteral("two"), QStringLiteral("three"), QStringLiteral("four")};
    run(NotificationService::instance()->showGroupedNotifications(kConversation, texts, kSender, QStringLiteral("Ann")));

    // One individual notification and the summary, not one pair per line.
    ASSERT_EQ(m_server.shown.size(), 4);
    EXPECT_EQ(m_server.shown.at(2).summary, QStringLiteral("Ann"));
    EXPECT_EQ(m_server.shown.at(2).body, QStringLiteral("four"));
    EXPECT_EQ(m_server.shown.at(3).replacesId, m_server.shown.at(1).id);
    EXPECT_EQ(m_server.shown.at(3).summary, QStringLiteral("Ann (4 messages)"));
    EXPECT_EQ(m_server.shown.at(3).body, QStringLiteral("Ann: four\nAnn: three\nAnn: two\nAnn: one"));
    EXPECT_EQ(m_preferences->getStringList(NotificationService::messagesKey(kConversation)).value_or(QStringList()),
              (QStringList{QStringLiteral("Ann: one"), QStringLiteral("Ann: two"), QStringLiteral("Ann: three"),
                           QStringLiteral("Ann: four")}));
    EXPECT_EQ(m_preferences->getStringList(NotificationService::idsKey(kConversation)).value_or(QStringList()).size(), 2);

    // Opening the conversation removes the whole group.
    EXPECT_TRUE(run(NotificationService::instance()->clearNotificationsForConversation(kConversation)));
    EXPECT_TRUE(m_server.open.isEmpty());
}

TEST_F(NotificationServiceTest, ThreeMessagesShowThreeNotificationsAndOneSummaryThatIsReplaced)
{
    show(QStringLiteral("one"));
    show(QStringLiteral("two"));
    show(QStringLiteral("three"));

    ASSERT_EQ(m_server.shown.size(), 6);
    QSet<uint> individual;
    QSet<uint> summaries;
    for (int i = 0; i < 6; i += 2) {
        individual.insert(m_server.shown.at(i).id);
        summaries.insert(m_server.shown.at(i + 1).id);
    }
    EXPECT_EQ(individual.size(), 3);
    ASSERT_EQ(summaries.size(), 1);
    EXPECT_EQ(m_server.shown.at(1).replacesId, 0u);
    EXPECT_EQ(m_server.shown.at(3).replacesId, *summaries.begin());
    EXPECT_EQ(m_server.shown.at(5).replacesId, *summaries.begin());

    // The individual notification keeps the plain name and text.
    EXPECT_EQ(m_server.shown.at(4).summary, QStringLiteral("Ann"));
    EXPECT_EQ(m_server.shown.at(4).body, QStringLiteral("three"));
    EXPECT_TRUE(m_server.shown.at(4).actions.contains(QStringLiteral("default")));
    // The summary counts and lists the newest lines first.
    EXPECT_EQ(m_server.shown.at(1).summary, QStringLiteral("Ann"));
    EXPECT_EQ(m_server.shown.at(5).summary, QStringLiteral("Ann (3 messages)"));
    EXPECT_EQ(m_server.shown.at(5).body, QStringLiteral("Ann: three\nAnn: two\nAnn: one"));

    EXPECT_EQ(m_preferences->getStringList(NotificationService::messagesKey(kConversation)).value_or(QStringList()),
              (QStringList{QStringLiteral("Ann: one"), QStringLiteral("Ann: two"), QStringLiteral("Ann: three")}));
    EXPECT_EQ(m_preferences->getStringList(NotificationService::idsKey(kConversation)).value_or(QStringList()).size(), 3);
    EXPECT_EQ(m_preferences->getString(NotificationService::summaryKey(kConversation)),
              QString::number(NotificationService::summaryId(kConversation)));
}

TEST_F(NotificationServiceTest, TwoMessagesArrivingTogetherShareOneSummary)
{
    // The second starts while the first still waits for the server's answers.
    auto first = NotificationService::instance()->showGroupedNotification(kConversation, QStringLiteral("one"), kSender,
                                                                          QStringLiteral("Ann"));
    const qint64 started = QDateTime::currentMSecsSinceEpoch();
    while (QDateTime::currentMSecsSinceEpoch() == started) {
        // a new millisecond gives the second message its own id; no events run meanwhile
    }
    auto second = NotificationService::instance()->showGroupedNotification(kConversation, QStringLiteral("two"), kSender,
                                                                           QStringLiteral("Ann"));
    run(std::move(first));
    run(std::move(second));

    ASSERT_EQ(m_server.shown.size(), 4);
    EXPECT_EQ(m_server.open.size(), 3u) << "two messages and one summary";
    EXPECT_EQ(m_server.shown.last().summary, QStringLiteral("Ann (2 messages)"));
}

TEST_F(NotificationServiceTest, SixthMessageKeepsFiveLinesAndCountsTheRest)
{
    for (int i = 1; i <= 6; ++i)
        show(QStringLiteral("m%1").arg(i));
    const auto& summary = m_server.shown.last();
    EXPECT_EQ(summary.summary, QStringLiteral("Ann (6 messages)"));
    EXPECT_EQ(summary.body, QStringLiteral("Ann: m6\nAnn: m5\nAnn: m4\nAnn: m3\nAnn: m2\n6 messages"));
}

TEST_F(NotificationServiceTest, PeerTextsNeverBecomeMarkup)
{
    show(QStringLiteral("<b>bold</b> & <a href=\"x\">link</a>"), QStringLiteral("<i>Eve</i>"));
    EXPECT_EQ(m_server.shown.at(0).body, QStringLiteral("&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=&quot;x&quot;&gt;link&lt;/a&gt;"));
    // The title is never read as markup.
    EXPECT_EQ(m_server.shown.at(0).summary, QStringLiteral("<i>Eve</i>"));

    // A server that reads no markup gets the text as it is.
    m_server.readsMarkup = false;
    useNotificationServer();
    show(QStringLiteral("<b>x</b>"), QStringLiteral("<i>Eve</i>"));
    EXPECT_EQ(m_server.shown.last().summary, QStringLiteral("<i>Eve</i> (2 messages)"));
    EXPECT_EQ(m_server.shown.at(m_server.shown.size() - 2).body, QStringLiteral("<b>x</b>"));
}

TEST_F(NotificationServiceTest, ChoosingANotificationReachesTheNavigationCallbackWithTheWholeName)
{
    QStringList opened;
    NotificationService::setNavigationCallback(
        [&](QString c, QString s, QString n) { opened = QStringList{c, s, n}; });
    run(NotificationService::instance()->initNotifications());
    show(QStringLiteral("hello"), QStringLiteral("Ann|Lee"));

    m_server.invokeDefault(m_server.shown.at(0).id);
    ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened, (QStringList{kConversation, kSender, QStringLiteral("Ann|Lee")}));
    // No push messaging on a desktop: the set-up says so and stays open.
    EXPECT_TRUE(logged(QStringLiteral("❌ Error initializing notifications: ")));
    EXPECT_FALSE(NotificationService::instance()->isInitialized());

    // Another program's notification is not ours to route.
    opened.clear();
    m_server.invokeDefault(9999);
    m_server.invokeDefault(m_server.shown.at(1).id);
    ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened.value(0), kConversation);
}

TEST_F(NotificationServiceTest, ASecondSetUpConnectsTheTapsOnce)
{
    int taps = 0;
    NotificationService::setNavigationCallback([&](QString, QString, QString) { ++taps; });
    run(NotificationService::instance()->initNotifications());
    run(NotificationService::instance()->initNotifications());
    show(QStringLiteral("hello"));
    m_server.invokeDefault(m_server.shown.at(0).id);
    ASSERT_TRUE(waitUntil([&] { return taps > 0; }));
    m_server.invokeDefault(m_server.shown.at(0).id);
    ASSERT_TRUE(waitUntil([&] { return taps > 1; }));
    EXPECT_EQ(taps, 2);
}

TEST_F(NotificationServiceTest, ClearingClosesEveryNotificationOfTheConversationAndForgetsIt)
{
    show(QStringLiteral("one"));
    show(QStringLiteral("two"));
    const QSet<uint> open = m_server.open;
    ASSERT_EQ(open.size(), 3);

    EXPECT_TRUE(run(NotificationService::instance()->clearNotificationsForConversation(kConversation)));
    EXPECT_TRUE(m_server.open.isEmpty());
    for (uint id : open)
        EXPECT_TRUE(m_server.closed.contains(id));
    for (const QString& key : {NotificationService::messagesKey(kConversation), NotificationService::idsKey(kConversation),
                               NotificationService::summaryKey(kConversation)})
        EXPECT_FALSE(m_preferences->containsKey(key)) << key.toStdString();

    // A new message starts a fresh group.
    show(QStringLiteral("three"));
    EXPECT_EQ(m_server.shown.last().summary, QStringLiteral("Ann"));
    EXPECT_EQ(m_server.shown.last().replacesId, 0u);
}

TEST_F(NotificationServiceTest, ClearingAConversationWithoutNotificationsSucceeds)
{
    EXPECT_TRUE(run(NotificationService::instance()->clearNotificationsForConversation(kConversation)));
    EXPECT_TRUE(m_server.closed.isEmpty());
}

TEST_F(NotificationServiceTest, ARefusingServerIsLoggedAndTheBookkeepingStays)
{
    m_server.refuse = true;
    show(QStringLiteral("one"));
    EXPECT_TRUE(logged(QStringLiteral("❌ Failed to create local notification: ")));
    EXPECT_EQ(m_preferences->getStringList(NotificationService::messagesKey(kConversation)).value_or(QStringList()).size(), 1);
    EXPECT_EQ(m_preferences->getStringList(NotificationService::idsKey(kConversation)).value_or(QStringList()).size(), 1);
    EXPECT_TRUE(run(NotificationService::instance()->clearNotificationsForConversation(kConversation)));
}

TEST_F(NotificationServiceTest, WithoutANotificationServiceNothingFailsItsCaller)
{
    PlatformRegistry::instance().remove<yorv::platform::LocalNotifications>();
    show(QStringLiteral("one"));
    EXPECT_TRUE(logged(QStringLiteral("❌ Failed to create local notification: ")));
    EXPECT_EQ(m_preferences->getStringList(NotificationService::idsKey(kConversation)).value_or(QStringList()).size(), 1);
    EXPECT_TRUE(run(NotificationService::instance()->clearNotificationsForConversation(kConversation)));
    EXPECT_TRUE(logged(QStringLiteral("❌ BULLETPROOF: Error cancelling stored ID ")));
    EXPECT_FALSE(m_preferences->containsKey(NotificationService::idsKey(kConversation)));
}

TEST_F(NotificationServiceTest, AStoredIdThatIsNotANumberIsSkipped)
{
    show(QStringLiteral("one"));
    m_preferences->updateStringList(NotificationService::idsKey(kConversation), [](QStringList ids) {
        ids.prepend(QStringLiteral("not-a-number"));
        return ids;
    });
    EXPECT_TRUE(run(NotificationService::instance()->clearNotificationsForConversation(kConversation)));
    EXPECT_TRUE(logged(QStringLiteral("❌ BULLETPROOF: Error cancelling stored ID not-a-number")));
    EXPECT_TRUE(m_server.open.isEmpty());
}

TEST_F(NotificationServiceTest, ATapBeforeTheWindowIsReadyIsParkedAndReplayed)
{
    NotificationService::instance()->handleNotificationTap(kConversation + u'|' + kSender + QStringLiteral("|Ann"));
    EXPECT_EQ(m_preferences->getBool(QStringLiteral("has_pending_navigation")), true);
    EXPECT_EQ(m_preferences->getString(QStringLiteral("pending_conversation_id")), kConversation);

    QStringList opened;
    NotificationService::setNavigationCallback([&](QString c, QString s, QString n) { opened = QStringList{c, s, n}; });
    run(NotificationService::instance()->checkPendingNavigation());
    EXPECT_EQ(opened, (QStringList{kConversation, kSender, QStringLiteral("Ann")}));
    EXPECT_EQ(m_preferences->getBool(QStringLiteral("has_pending_navigation")), false);
    EXPECT_FALSE(m_preferences->containsKey(QStringLiteral("pending_conversation_id")));
}

TEST_F(NotificationServiceTest, APayloadOfOnePartIsRefused)
{
    QStringList opened;
    NotificationService::setNavigationCallback([&](QString c, QString, QString) { opened << c; });
    NotificationService::instance()->handleNotificationTap(QStringLiteral("only-one-part"));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(logged(QStringLiteral("❌ UNIFIED: Invalid payload format: only-one-part")));
    EXPECT_FALSE(m_preferences->containsKey(QStringLiteral("has_pending_navigation")));
}

TEST(NotificationPayloadTest, SplitsIntoAtMostThreeParts)
{
    struct Case {
        QString text;
        std::optional<QStringList> parts;
    };
    const Case cases[] = {
        {QStringLiteral("c"), std::nullopt},
        {QStringLiteral(""), std::nullopt},
        {QStringLiteral("c|s"), QStringList{QStringLiteral("c"), QStringLiteral("s"), QStringLiteral("Unknown User")}},
        {QStringLiteral("c|s|Ann"), QStringList{QStringLiteral("c"), QStringLiteral("s"), QStringLiteral("Ann")}},
        {QStringLiteral("c|s|Ann|Lee|x"), QStringList{QStringLiteral("c"), QStringLiteral("s"), QStringLiteral("Ann|Lee|x")}},
        {QStringLiteral("c|s|"), QStringList{QStringLiteral("c"), QStringLiteral("s"), QString()}},
    };
    for (const Case& item : cases) {
        const auto parsed = NotificationPayload::parse(item.text);
        ASSERT_EQ(parsed.has_value(), item.parts.has_value()) << item.text.toStdString();
        if (parsed)
            EXPECT_EQ((QStringList{parsed->conversationId, parsed->senderId, parsed->senderName}), *item.parts)
                << item.text.toStdString();
    }
    const NotificationPayload payload{QStringLiteral("c"), QStringLiteral("s"), QStringLiteral("A|B")};
    EXPECT_EQ(NotificationPayload::parse(payload.text())->senderName, QStringLiteral("A|B"));
}

TEST(NotificationIdsTest, HashesGiveThirtyBitIdsTheSameInEveryProcess)
{
    EXPECT_EQ(NotificationService::individualId(1765800000123), 645617889);
    EXPECT_EQ(NotificationService::individualId(0), 0);
    EXPECT_EQ(NotificationService::summaryId(QStringLiteral("3f2a9c1e-0000-4000-8000-000000000001")), 1019177069);
    EXPECT_EQ(NotificationService::summaryId(QStringLiteral("a")), 170824770);
    // A hash of 0 becomes 1.
    EXPECT_EQ(NotificationService::summaryId(QString()), 1);
    for (qint64 ms : {qint64(1), qint64(1765800000123), qint64(4102444800000)})
        EXPECT_LT(NotificationService::individualId(ms), 1 << 30);
}

} // namespace
