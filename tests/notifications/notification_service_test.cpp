// The notification service over the desktop notification server of a
// private session bus: grouped notifications, their clearing, chosen
// notifications and what happens when the server is missing or refuses.

#include "platform/local_notifications.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"
#include "plugins/notifications/freedesktop_notifications.h"
#include "plugins/preferences/json_preferences.h"
#include "services/notifications/notification_service.h"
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

// Most tests here work on this one conversation. NotificationIdsTest spells out the same text to
// pin its summary id, 1019177069.
const QString kConversation = QStringLiteral("3f2a9c1e-0000-4000-8000-000000000001");
const QString kSender = QStringLiteral("7b1d2c3e-0000-4000-8000-000000000002");

// Blocks the test until the coroutine has ended and hands back its result, also for a task of
// void. An event loop runs meanwhile. The recording server lives in this process, so its answers
// come from the same loop, and a plain blocking wait would never get them.
template <typename T>
T run(QCoro::Task<T> task)
{
    // A QCoro task can be moved but not copied, so callers give it away and cannot use it
    // afterwards.
    return QCoro::waitFor(std::move(task));
}

// Gives each test its own folder, bus and server, and puts the client side into the registry the
// service reads from. The registry, the navigation callback, the service instance and the log sink
// belong to the whole process, so both SetUp() and TearDown() reset them. Otherwise one test's
// state would reach the next.
class NotificationServiceTest : public ::testing::Test {
protected:
    // The bus must run before the server can register on it, and the server must be there before a
    // client is made for it. A failed assertion here skips the test body, but TearDown() still
    // runs.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_bus.start()) << m_bus.errorText().toStdString();
        ASSERT_TRUE(m_bus.serveNotifications(m_server)) << m_bus.errorText().toStdString();
        m_preferences = std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath(QStringLiteral("preferences.json")));
        // Emptied before anything is provided, as clearing later would also drop this test's own
        // services.
        PlatformRegistry::instance().clear();
        PlatformRegistry::instance().provide<yorv::platform::Preferences>(m_preferences);
        useNotificationServer();
        NotificationService::setNavigationCallback(nullptr);
        // Comes after the services are in the registry, so the instance the test works with starts
        // with them and not with those of an earlier test.
        NotificationService::renewInstance();
        // The sink keeps a pointer to this fixture, so it must be taken away before the fixture is
        // destroyed.
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) { m_log << entry.message; });
    }

    void TearDown() override
    {
        // Goes first, so that nothing logged during the rest of the clean-up is written into
        // m_log.
        Logger::setDeveloperLogSink(nullptr);
        NotificationService::setNavigationCallback(nullptr);
        NotificationService::renewInstance();
        PlatformRegistry::instance().clear();
    }

    // Makes a client of the server and puts it in the place of the one before. Its map of ids lies
    // in a file of its own, apart from preferences.json, where the service keeps its lines and
    // ids. A second call therefore leaves the conversation's bookkeeping as it is.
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
        // Waits for the whole show, so a test can look at the server's records and the stored
        // lists as soon as show() returns.
        run(NotificationService::instance()->showGroupedNotification(kConversation, text, kSender, name));
        waitUntil([&] { return QDateTime::currentMSecsSinceEpoch() > before; });
    }

    // Compares the start of the line only, as several messages end in an error text that the tests
    // do not fix. The log is never emptied during a test, so a line from any earlier step counts
    // too.
    bool logged(const QString& prefix) const
    {
        return std::any_of(m_log.begin(), m_log.end(), [&](const QString& line) { return line.startsWith(prefix); });
    }

    // Another process of the application on the same data folder (the
    // background handler): its own store objects over the same files, its own
    // connection to the server and its own notification service.
    struct OtherProcess {
        std::shared_ptr<yorv::plugins::JsonPreferences> preferences;
        std::shared_ptr<yorv::plugins::FreedesktopNotifications> local;
        // A service object of its own instead of instance(), so the two share nothing in memory
        // and can meet only in the files and at the server.
        NotificationService service;
    };
    // The caller must keep the result alive until a task from showAsOther() has ended, because
    // that task runs on the service inside it.
    std::unique_ptr<OtherProcess> otherProcess()
    {
        auto other = std::make_unique<OtherProcess>();
        other->preferences = std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath(QStringLiteral("preferences.json")));
        other->local = std::make_shared<yorv::plugins::FreedesktopNotifications>(
            m_bus.connect(QStringLiteral("other")),
            std::make_shared<yorv::plugins::JsonPreferences>(m_dir.filePath(QStringLiteral("notification_ids.json"))));
        return other;
    }
    // Starts a show of the other process: its services are taken at the start.
    QCoro::Task<void> showAsOther(OtherProcess& other, const QString& text)
    {
        // The registry is one for the whole process, so the other side's services are put in for
        // the start of the show and ours are put back before any event runs. This is no coroutine
        // itself: it runs straight through and returns the task while that may still be waiting.
        auto& registry = PlatformRegistry::instance();
        registry.provide<yorv::platform::Preferences>(other.preferences);
        registry.provide<yorv::platform::LocalNotifications>(other.local);
        // A QCoro task starts at once and runs up to its first wait before the call returns. The
        // exchange of services relies on this: a task that started later would find ours in the
        // registry.
        QCoro::Task<void> showing = other.service.showGroupedNotification(kConversation, text, kSender, QStringLiteral("Ann"));
        registry.provide<yorv::platform::Preferences>(m_preferences);
        registry.provide<yorv::platform::LocalNotifications>(m_local);
        return showing;
    }

    // A missing key and an empty list look the same here. Tests that must tell them apart ask
    // containsKey() instead.
    QStringList storedIds() const
    {
        return m_preferences->getStringList(NotificationService::idsKey(kConversation)).value_or(QStringList());
    }
    // The lines are in order of arrival, the oldest first, each as "name: text". The summary's
    // body lists them the other way round.
    QStringList storedLines() const
    {
        return m_preferences->getStringList(NotificationService::messagesKey(kConversation)).value_or(QStringList());
    }
    // The server's id of the individual notification with this text: a
    // message's own notification comes before its summary.
    uint shownWith(const RecordingNotificationServer& server, const QString& body) const
    {
        // The first match wins, so for a text shown twice this gives the id of the earlier call.
        for (const auto& call : server.shown)
            if (call.body == body)
                return call.id;
        // The server numbers from 1, so 0 means that no such notification was shown.
        return 0;
    }

    // The order matters at the end: members are destroyed from the last to the first, so the
    // client goes before the server, the server before the bus, and the folder with the files goes
    // last.
    QTemporaryDir m_dir;
    PrivateSessionBus m_bus;
    RecordingNotificationServer m_server;
    std::shared_ptr<yorv::plugins::JsonPreferences> m_preferences;
    std::shared_ptr<yorv::plugins::FreedesktopNotifications> m_local;
    // Filled by the sink set in SetUp(), in the order the lines were logged.
    QStringList m_log;
};

// Counts the writes that reach the store.
class CountingPreferences final : public yorv::platform::Preferences {
public:
    explicit CountingPreferences(std::shared_ptr<yorv::platform::Preferences> store) : m_store(std::move(store)) {}
    // Counts calls and not changed values: one edit() that sets three keys adds 1. A count of 1
    // therefore shows that a whole batch went to the store together.
    int writes = 0;

    // The reading methods pass straight through and are not counted.
    std::optional<QString> getString(const QString& key) const override { return m_store->getString(key); }
    std::optional<qint64> getInt(const QString& key) const override { return m_store->getInt(key); }
    std::optional<bool> getBool(const QString& key) const override { return m_store->getBool(key); }
    std::optional<double> getDouble(const QString& key) const override { return m_store->getDouble(key); }
    std::optional<QStringList> getStringList(const QString& key) const override { return m_store->getStringList(key); }
    // The comma raises the count first and then returns the store's own answer, so a write the
    // store refuses is counted as well.
    bool setString(const QString& key, const QString& value) override { return ++writes, m_store->setString(key, value); }
    bool setInt(const QString& key, qint64 value) override { return ++writes, m_store->setInt(key, value); }
    bool setBool(const QString& key, bool value) override { return ++writes, m_store->setBool(key, value); }
    bool setDouble(const QString& key, double value) override { return ++writes, m_store->setDouble(key, value); }
    bool setStringList(const QString& key, const QStringList& value) override
    {
        return ++writes, m_store->setStringList(key, value);
    }
    bool updateStringList(const QString& key, const std::function<QStringList(QStringList)>& change) override
    {
        // The change function is handed on as it is, so the reading and the writing around it stay
        // one step inside the real store.
        return ++writes, m_store->updateStringList(key, change);
    }
    bool edit(const std::function<void(yorv::platform::PreferencesEdit&)>& change) override
    {
        // However many keys the change function touches, this is one write.
        return ++writes, m_store->edit(change);
    }
    // Counts even when the key was not there.
    bool remove(const QString& key) override { return ++writes, m_store->remove(key); }
    bool containsKey(const QString& key) const override { return m_store->containsKey(key); }
    QStringList keys() const override { return m_store->keys(); }

private:
    // The same store the fixture reads through m_preferences, so storedLines() and storedIds()
    // still see what was written by way of the counter.
    std::shared_ptr<yorv::platform::Preferences> m_store;
};

TEST_F(NotificationServiceTest, ACatchUpOfSeveralMessagesKeepsEachInTheGroupUntilTheConversationIsOpened)
{
    // Makes calls 0 and 1 at the server: the message and the first summary. The batch then adds
    // calls 2 to 4 for its three messages and call 5 for the summary, 6 in all.
    show(QStringLiteral("one"));
    const QStringList texts{QStringLiteral("two"), QStringLiteral("three"), QStringLiteral("four")};
    run(NotificationService::instance()->showGroupedNotifications(kConversation, texts, kSender, QStringLiteral("Ann")));

    // Each message its own notification, then the one summary.
    ASSERT_EQ(m_server.shown.size(), 6);
    // Call i belongs to text i - 2, because the two calls of the first message come before the
    // batch.
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(m_server.shown.at(i).summary, QStringLiteral("Ann"));
        EXPECT_EQ(m_server.shown.at(i).body, texts.at(i - 2));
    }
    // The batch updates the summary that "one" had made instead of opening a second one.
    EXPECT_EQ(m_server.shown.at(5).replacesId, m_server.shown.at(1).id);
    // The count covers the whole group, the earlier message and the three new ones, and not just
    // the batch.
    EXPECT_EQ(m_server.shown.at(5).summary, QStringLiteral("Ann (4 messages)"));
    EXPECT_EQ(m_server.shown.at(5).body, QStringLiteral("Ann: four\nAnn: three\nAnn: two\nAnn: one"));
    EXPECT_EQ(storedLines(), (QStringList{QStringLiteral("Ann: one"), QStringLiteral("Ann: two"), QStringLiteral("Ann: three"),
                                          QStringLiteral("Ann: four")}));
    // The messages of the batch start together, yet they must not share an id: with a shared one
    // fewer than four would be stored.
    EXPECT_EQ(storedIds().size(), 4);
    // Four messages and one summary. The server was called six times, but the last call replaced a
    // notification and opened none.
    EXPECT_EQ(m_server.open.size(), 5u);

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
    // The calls come in pairs, a message at an even place and its summary right after it, so the
    // message of pair 2 is call 4 and its summary call 5.
    for (int i = 0; i < 6; i += 2) {
        individual.insert(m_server.shown.at(i).id);
        summaries.insert(m_server.shown.at(i + 1).id);
    }
    EXPECT_EQ(individual.size(), 3);
    ASSERT_EQ(summaries.size(), 1);
    // In the notification protocol 0 asks for a new notification. The later summaries name the id
    // of the first and so take its place.
    EXPECT_EQ(m_server.shown.at(1).replacesId, 0u);
    EXPECT_EQ(m_server.shown.at(3).replacesId, *summaries.begin());
    EXPECT_EQ(m_server.shown.at(5).replacesId, *summaries.begin());

    // The individual notification keeps the plain name and text.
    EXPECT_EQ(m_server.shown.at(4).summary, QStringLiteral("Ann"));
    EXPECT_EQ(m_server.shown.at(4).body, QStringLiteral("three"));
    // Without an action of this key the server would have nothing to report when the user chooses
    // the notification.
    EXPECT_TRUE(m_server.shown.at(4).actions.contains(QStringLiteral("default")));
    // The summary counts and lists the newest lines first.
    EXPECT_EQ(m_server.shown.at(1).summary, QStringLiteral("Ann"));
    // The count appears from the second message on: the first summary, checked just above, has the
    // plain name as its title.
    EXPECT_EQ(m_server.shown.at(5).summary, QStringLiteral("Ann (3 messages)"));
    EXPECT_EQ(m_server.shown.at(5).body, QStringLiteral("Ann: three\nAnn: two\nAnn: one"));

    EXPECT_EQ(m_preferences->getStringList(NotificationService::messagesKey(kConversation)).value_or(QStringList()),
              (QStringList{QStringLiteral("Ann: one"), QStringLiteral("Ann: two"), QStringLiteral("Ann: three")}));
    EXPECT_EQ(m_preferences->getStringList(NotificationService::idsKey(kConversation)).value_or(QStringList()).size(), 3);
    // Stored as text, and it is the service's own number, derived from the conversation, not the
    // id the server gave. The client keeps the link between the two in its separate map.
    EXPECT_EQ(m_preferences->getString(NotificationService::summaryKey(kConversation)),
              QString::number(NotificationService::summaryId(kConversation)));
}

TEST_F(NotificationServiceTest, TwoMessagesArrivingTogetherShareOneSummary)
{
    // The second starts while the first still waits for the server's answers.
    auto first = NotificationService::instance()->showGroupedNotification(kConversation, QStringLiteral("one"), kSender,
                                                                          QStringLiteral("Ann"));
    // Taken after the first call has returned, so its id belongs to this millisecond or an earlier
    // one. The second call begins only once the clock shows a later one.
    const qint64 started = QDateTime::currentMSecsSinceEpoch();
    while (QDateTime::currentMSecsSinceEpoch() == started) {
        // a new millisecond gives the second message its own id; no events run meanwhile
    }
    auto second = NotificationService::instance()->showGroupedNotification(kConversation, QStringLiteral("two"), kSender,
                                                                           QStringLiteral("Ann"));
    // Waiting for the first also lets the second move on, since both are served by the same event
    // loop.
    run(std::move(first));
    run(std::move(second));

    // Two messages and two summary calls. If the second summary had not replaced the first, four
    // notifications would stay open and not three.
    ASSERT_EQ(m_server.shown.size(), 4);
    EXPECT_EQ(m_server.open.size(), 3u) << "two messages and one summary";
    EXPECT_EQ(m_server.shown.last().summary, QStringLiteral("Ann (2 messages)"));
}

TEST_F(NotificationServiceTest, MessagesArrivingTogetherShowOneEachAndOneSummaryWrittenOnce)
{
    show(QStringLiteral("one"));
    // Put in place after the first show, so the writes of that show are not in the count. It wraps
    // the fixture's store and does not start a new one, so the batch builds on the line and the id
    // already there.
    auto counting = std::make_shared<CountingPreferences>(m_preferences);
    PlatformRegistry::instance().provide<yorv::platform::Preferences>(counting);
    const QStringList texts{QStringLiteral("two"), QStringLiteral("three"), QStringLiteral("four")};
    run(NotificationService::instance()->showGroupedNotifications(kConversation, texts, kSender, QStringLiteral("Ann")));

    // The lines, the ids and the summary id of the batch in one write.
    EXPECT_EQ(counting->writes, 1);
    ASSERT_EQ(m_server.shown.size(), 6);
    QSet<uint> individual;
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(m_server.shown.at(i).summary, QStringLiteral("Ann"));
        EXPECT_EQ(m_server.shown.at(i).body, texts.at(i - 2));
        individual.insert(m_server.shown.at(i).id);
    }
    EXPECT_EQ(individual.size(), 3) << "each arrival keeps its own notification";
    EXPECT_EQ(m_server.shown.last().replacesId, m_server.shown.at(1).id);
    EXPECT_EQ(m_server.shown.last().summary, QStringLiteral("Ann (4 messages)"));
    EXPECT_EQ(storedIds().size(), 4);
    EXPECT_EQ(storedLines(), (QStringList{QStringLiteral("Ann: one"), QStringLiteral("Ann: two"), QStringLiteral("Ann: three"),
                                          QStringLiteral("Ann: four")}));
    EXPECT_EQ(m_server.open.size(), 5u);
}

// A catch-up of many conversations: each its own group and summary, the
// bookkeeping of all of them in one write over what another process wrote.
TEST_F(NotificationServiceTest, GroupsOfManyConversationsShownTogetherAreWrittenOnce)
{
    show(QStringLiteral("earlier"));
    auto counting = std::make_shared<CountingPreferences>(m_preferences);
    PlatformRegistry::instance().provide<yorv::platform::Preferences>(counting);
    // Another process adds a line of another conversation just before.
    const QString theirs = QStringLiteral("3f2a9c1e-0000-4000-8000-0000000000ff");
    // A separate store object over the same file, so m_preferences has no part in this write. The
    // batch must build on what the file holds at that moment. If it wrote back a state read
    // earlier, "Bo: theirs" would be lost.
    yorv::plugins::JsonPreferences(m_dir.filePath(QStringLiteral("preferences.json")))
        .setStringList(NotificationService::messagesKey(theirs), {QStringLiteral("Bo: theirs")});

    QList<NotificationService::Group> groups;
    // Four kinds of group go in together: one that already has a message, five new ones of two
    // messages, one that another process has begun, and one without any text.
    groups.append({kConversation, {QStringLiteral("one more")}, kSender, QStringLiteral("Ann")});
    for (int i = 0; i < 5; ++i)
        groups.append({QStringLiteral("3f2a9c1e-0000-4000-8000-00000000010%1").arg(i),
                       {QStringLiteral("hello %1").arg(i), QStringLiteral("again %1").arg(i)},
                       QStringLiteral("7b1d2c3e-0000-4000-8000-00000000010%1").arg(i), QStringLiteral("Contact %1").arg(i)});
    groups.append({theirs, {QStringLiteral("ours")}, kSender, QStringLiteral("Bo")});
    // No texts, so it must leave no trace: neither a notification nor a key in the store.
    groups.append({QStringLiteral("3f2a9c1e-0000-4000-8000-000000000199"), {}, kSender, QStringLiteral("Nobody")});
    // With the 2 calls of the earlier show the server ends at 21: 2 for this conversation's
    // message and summary, 5 * 3 for the new ones and 2 for the one begun elsewhere.
    run(NotificationService::instance()->showGroupedNotificationsTogether(groups));

    EXPECT_EQ(counting->writes, 1);
    EXPECT_EQ(storedLines(), (QStringList{QStringLiteral("Ann: earlier"), QStringLiteral("Ann: one more")}));
    for (int i = 0; i < 5; ++i) {
        // Place 0 holds the conversation with the earlier message, so the five new ones are at 1
        // to 5.
        const QString conversation = groups.at(1 + i).conversationId;
        EXPECT_EQ(m_preferences->getStringList(NotificationService::messagesKey(conversation)),
                  (QStringList{QStringLiteral("Contact %1: hello %1").arg(i), QStringLiteral("Contact %1: again %1").arg(i)}));
        EXPECT_EQ(m_preferences->getStringList(NotificationService::idsKey(conversation)).value_or(QStringList()).size(), 2);
    }
    EXPECT_EQ(m_preferences->getStringList(NotificationService::messagesKey(theirs)),
              (QStringList{QStringLiteral("Bo: theirs"), QStringLiteral("Bo: ours")}));
    EXPECT_FALSE(m_preferences->containsKey(NotificationService::messagesKey(groups.last().conversationId)));
    // Every message its own notification, every conversation its summary:
    // 1 + 2 earlier, then 2 + 5 * 3 + 2.
    ASSERT_TRUE(waitUntil([&] { return m_server.shown.size() == 2 + 2 + 5 * 3 + 2; }));
    // The summaries are looked for by their title, so the test does not depend on the order in
    // which the five conversations reach the server.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(std::any_of(m_server.shown.cbegin(), m_server.shown.cend(), [i](const auto& call) {
            return call.summary == QStringLiteral("Contact %1 (2 messages)").arg(i);
        })) << "the summary of conversation " << i;
    // Calls 0 and 1 come from the earlier show and call 2 is "one more", which makes call 3 the
    // summary of the first group.
    EXPECT_EQ(m_server.shown.at(3).summary, QStringLiteral("Ann (2 messages)"));
    EXPECT_EQ(m_server.shown.at(3).replacesId, m_server.shown.at(1).id);
}

TEST_F(NotificationServiceTest, AClearingKeepsWhatAnotherProcessShowedMeanwhile)
{
    show(QStringLiteral("one"));
    const uint first = shownWith(m_server, QStringLiteral("one"));
    // The clearing reads the ids and waits for the server...
    m_server.holdAnswersOf = {QStringLiteral("CloseNotification")};
    // Runs up to its first wait at once, so the ids to clear are read before the other process
    // adds its own.
    QCoro::Task<bool> clearing = NotificationService::instance()->clearNotificationsForConversation(kConversation);
    // The server does its work at once and holds back the answer only. At this point the first
    // notification is already closed there while the clearing still waits to hear of it.
    ASSERT_TRUE(waitUntil([&] { return m_server.heldAnswers() == 1; }));
    // ...while the background handler shows the next message.
    const std::unique_ptr<OtherProcess> other = otherProcess();
    // Runs to its end although the clearing is still waiting, because answers to Notify are not
    // held.
    run(showAsOther(*other, QStringLiteral("two")));
    const uint second = shownWith(m_server, QStringLiteral("two"));
    // Must come before the release: releasing goes on holding later answers while the set is
    // filled, and the clearing would then wait for its next close without end.
    m_server.holdAnswersOf.clear();
    m_server.releaseAnswers();
    EXPECT_TRUE(run(std::move(clearing)));

    EXPECT_FALSE(m_server.open.contains(first));
    EXPECT_TRUE(m_server.open.contains(second));
    // The clearing may take out only the ids it had read. Deleting the whole list would leave
    // "two" open on the screen with nothing left that knows of it.
    EXPECT_EQ(storedIds().size(), 1);
    EXPECT_EQ(storedLines(), QStringList{QStringLiteral("Ann: two")});
    // The group still has a message, so its summary id has to stay for the next show and the next
    // clearing.
    EXPECT_TRUE(m_preferences->containsKey(NotificationService::summaryKey(kConversation)));

    // The next clearing finds it and takes it away.
    EXPECT_TRUE(run(NotificationService::instance()->clearNotificationsForConversation(kConversation)));
    EXPECT_FALSE(m_server.open.contains(second));
    // With the last message gone the keys themselves go, and no empty lists stay behind.
    EXPECT_FALSE(m_preferences->containsKey(NotificationService::idsKey(kConversation)));
    EXPECT_FALSE(m_preferences->containsKey(NotificationService::messagesKey(kConversation)));
    EXPECT_FALSE(m_preferences->containsKey(NotificationService::summaryKey(kConversation)));
}

TEST_F(NotificationServiceTest, TwoProcessesShowingOneConversationTogetherEndWithOneSummary)
{
    const std::unique_ptr<OtherProcess> other = otherProcess();
    // Both ask before either has heard back, so neither knows the other's summary.
    m_server.holdAnswersOf = {QStringLiteral("Notify")};
    // Both shows are started and left waiting. Running the first to its end here would let the
    // second find the first one's summary.
    QCoro::Task<void> mine =
        NotificationService::instance()->showGroupedNotification(kConversation, QStringLiteral("one"), kSender, QStringLiteral("Ann"));
    QCoro::Task<void> theirs = showAsOther(*other, QStringLiteral("two"));
    // Each sends its message and the summary in one go: all four calls wait
    // for their answers, so neither process knows the other's summary.
    ASSERT_TRUE(waitUntil([&] { return m_server.heldAnswers() == 4; }));
    ASSERT_EQ(m_server.shown.size(), 4);
    // All four ask for a new notification, so for a while the server has two summaries of the same
    // conversation open.
    for (const auto& shown : std::as_const(m_server.shown))
        EXPECT_EQ(shown.replacesId, 0u) << shown.body.toStdString();
    // Emptied before the release, so that calls made while the two shows finish are answered at
    // once.
    m_server.holdAnswersOf.clear();
    m_server.releaseAnswers();
    run(std::move(mine));
    run(std::move(theirs));

    // Four were opened, so one of the two summaries has to be closed again once the answers are
    // in.
    EXPECT_EQ(m_server.open.size(), 3u) << "two messages and one summary";
    EXPECT_EQ(storedIds().size(), 2);
}

TEST_F(NotificationServiceTest, IdsOfAServerThatIsGoneAreNeverUsedOnTheNext)
{
    QStringList opened;
    NotificationService::setNavigationCallback([&](QString c, QString, QString) { opened << c; });
    // Connects the choices made at the server to the navigation callback. Without it, choosing a
    // notification would not reach the test.
    run(NotificationService::instance()->initNotifications());
    show(QStringLiteral("one"));
    ASSERT_EQ(m_server.shown.size(), 2);

    // A new login: another server, which numbers from 1 again, and another
    // program's notifications take the numbers ours had.
    m_bus.stopServingNotifications();
    RecordingNotificationServer next;
    ASSERT_TRUE(m_bus.serveNotifications(next)) << m_bus.errorText().toStdString();
    // Called directly as a method and not over the bus, to stand for another program. The two get
    // the numbers 1 and 2, which our message and summary had at the server before.
    for (const QString& mail : {QStringLiteral("from Bob"), QStringLiteral("from Eve")})
        next.Notify(QStringLiteral("mail"), 0, QString(), QStringLiteral("Mail"), mail, {}, {}, 0);
    // These are chosen before we show anything at the new server. A client that still trusted its
    // old map would open our conversation for another program's mail.
    next.invokeDefault(1);
    next.invokeDefault(2);

    show(QStringLiteral("two"));
    // The two mails are at 0 and 1, our message at 2 and our summary at 3.
    ASSERT_EQ(next.shown.size(), 4);
    EXPECT_EQ(next.shown.at(2).replacesId, 0u);
    EXPECT_EQ(next.shown.at(3).replacesId, 0u) << "the summary does not replace the other program's notification";
    EXPECT_TRUE(next.open.contains(1) && next.open.contains(2));

    // Choosing ours opens the conversation; theirs, chosen before, did nothing.
    next.invokeDefault(next.shown.at(2).id);
    // The choice travels over the bus as a signal, so it arrives only while events run.
    ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
    // One entry and no more: signals of one sender arrive in the order they were sent, so a routed
    // choice of the mails would already stand before it.
    EXPECT_EQ(opened, QStringList{kConversation});

    // The clearing closes ours only, and the map keeps nothing of either server.
    EXPECT_TRUE(run(NotificationService::instance()->clearNotificationsForConversation(kConversation)));
    EXPECT_FALSE(next.closed.contains(1));
    EXPECT_FALSE(next.closed.contains(2));
    EXPECT_TRUE(next.open.contains(1) && next.open.contains(2));
    // Read through a new store object, to see what is in the file. Entries of the first server
    // must be gone too, although no clearing ever reached that server.
    EXPECT_TRUE(yorv::plugins::JsonPreferences(m_dir.filePath(QStringLiteral("notification_ids.json"))).keys().isEmpty());
}

TEST_F(NotificationServiceTest, ANotificationTheServerClosedIsForgotten)
{
    QStringList opened;
    NotificationService::setNavigationCallback([&](QString c, QString, QString) { opened << c; });
    run(NotificationService::instance()->initNotifications());
    show(QStringLiteral("one"));
    const uint individual = shownWith(m_server, QStringLiteral("one"));
    const uint summary = m_server.shown.last().id;
    // A second store object over the client's file. It is asked again after the dismissal and has
    // to show what the client wrote since.
    const yorv::plugins::JsonPreferences map(m_dir.filePath(QStringLiteral("notification_ids.json")));
    // Two notifications with two keys each. After the dismissal the two keys of the summary
    // remain.
    ASSERT_EQ(map.keys().size(), 4);

    // The server reports a closing only for a notification that is still open, so this sends
    // exactly one signal.
    m_server.dismiss(individual);
    ASSERT_TRUE(waitUntil([&] { return map.keys().size() == 2; })) << map.keys().join(", ").toStdString();
    // A late choice of the dismissed one is not ours any more; the summary still is.
    m_server.invokeDefault(individual);
    // Also serves as a marker: it is sent after the choice of the dismissed one, so once it has
    // arrived the earlier one has been dealt with, and a size of 1 shows that it was ignored.
    m_server.invokeDefault(summary);
    ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened.size(), 1);
}

TEST_F(NotificationServiceTest, SixthMessageKeepsFiveLinesAndCountsTheRest)
{
    for (int i = 1; i <= 6; ++i)
        show(QStringLiteral("m%1").arg(i));
    const auto& summary = m_server.shown.last();
    EXPECT_EQ(summary.summary, QStringLiteral("Ann (6 messages)"));
    // The five newest lines are kept and m1 drops out. The closing line gives the size of the
    // whole group, 6, and not the one message that is left out.
    EXPECT_EQ(summary.body, QStringLiteral("Ann: m6\nAnn: m5\nAnn: m4\nAnn: m3\nAnn: m2\n6 messages"));
}

TEST_F(NotificationServiceTest, PeerTextsNeverBecomeMarkup)
{
    show(QStringLiteral("<b>bold</b> & <a href=\"x\">link</a>"), QStringLiteral("<i>Eve</i>"));
    // The four characters with a meaning in markup are replaced, the quotation mark among them, so
    // the link arrives as readable text and not as a link.
    EXPECT_EQ(m_server.shown.at(0).body, QStringLiteral("&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=&quot;x&quot;&gt;link&lt;/a&gt;"));
    // The title is never read as markup.
    EXPECT_EQ(m_server.shown.at(0).summary, QStringLiteral("<i>Eve</i>"));

    // A server that reads no markup gets the text as it is.
    m_server.readsMarkup = false;
    // A new client, made after the flag was changed, so nothing it learned from the server can be
    // older than the change.
    useNotificationServer();
    show(QStringLiteral("<b>x</b>"), QStringLiteral("<i>Eve</i>"));
    EXPECT_EQ(m_server.shown.last().summary, QStringLiteral("<i>Eve</i> (2 messages)"));
    // The summary is the last call, so the message itself is the one before it. The title counts 2
    // because the new client continues the same conversation.
    EXPECT_EQ(m_server.shown.at(m_server.shown.size() - 2).body, QStringLiteral("<b>x</b>"));
}

TEST_F(NotificationServiceTest, ChoosingANotificationReachesTheNavigationCallbackWithTheWholeName)
{
    QStringList opened;
    NotificationService::setNavigationCallback(
        [&](QString c, QString s, QString n) { opened = QStringList{c, s, n}; });
    run(NotificationService::instance()->initNotifications());
    // The name contains the separator of the payload. It must come back whole and not cut off at
    // "Ann".
    show(QStringLiteral("hello"), QStringLiteral("Ann|Lee"));

    m_server.invokeDefault(m_server.shown.at(0).id);
    ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened, (QStringList{kConversation, kSender, QStringLiteral("Ann|Lee")}));
    // No push messaging on a desktop: the set-up says so and stays open.
    EXPECT_TRUE(logged(QStringLiteral("❌ Error initializing notifications: ")));
    EXPECT_FALSE(NotificationService::instance()->isInitialized());

    // Another program's notification is not ours to route.
    opened.clear();
    // The client has no entry for this id. The choice after it is ours, and its arrival ends the
    // wait below.
    m_server.invokeDefault(9999);
    // A summary carries the conversation as well, so choosing it opens the same place as choosing
    // a message.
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
    // The same notification can be chosen again, since the test server only sends the signal and
    // leaves the notification open.
    m_server.invokeDefault(m_server.shown.at(0).id);
    ASSERT_TRUE(waitUntil([&] { return taps > 1; }));
    EXPECT_EQ(taps, 2);
}

TEST_F(NotificationServiceTest, ClearingClosesEveryNotificationOfTheConversationAndForgetsIt)
{
    show(QStringLiteral("one"));
    show(QStringLiteral("two"));
    // A copy, because the server takes the ids out of its own set while the clearing runs.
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
    // The count starts over: a title without a number shows that the two cleared lines are no
    // longer counted.
    EXPECT_EQ(m_server.shown.last().summary, QStringLiteral("Ann"));
    // The old summary is closed, so its id must not be named again.
    EXPECT_EQ(m_server.shown.last().replacesId, 0u);
}

TEST_F(NotificationServiceTest, ClearingAConversationWithoutNotificationsSucceeds)
{
    EXPECT_TRUE(run(NotificationService::instance()->clearNotificationsForConversation(kConversation)));
    // Nothing is stored for the conversation, so the server is not asked to close anything, and
    // this counts as success.
    EXPECT_TRUE(m_server.closed.isEmpty());
}

TEST_F(NotificationServiceTest, ARefusingServerIsLoggedAndTheBookkeepingStays)
{
    // From here the server turns the calls down. The show must still end normally, and the failure
    // appears in the log alone.
    m_server.refuse = true;
    show(QStringLiteral("one"));
    EXPECT_TRUE(logged(QStringLiteral("❌ Failed to create local notification: ")));
    EXPECT_EQ(m_preferences->getStringList(NotificationService::messagesKey(kConversation)).value_or(QStringList()).size(), 1);
    // The id is kept although nothing was shown under it. The clearing below must then cope with
    // an id the server never took, and still reports success.
    EXPECT_EQ(m_preferences->getStringList(NotificationService::idsKey(kConversation)).value_or(QStringList()).size(), 1);
    EXPECT_TRUE(run(NotificationService::instance()->clearNotificationsForConversation(kConversation)));
}

TEST_F(NotificationServiceTest, WithoutANotificationServiceNothingFailsItsCaller)
{
    // Taken out of the registry after the service was made, so the service has to notice at the
    // time of the show that there is none.
    PlatformRegistry::instance().remove<yorv::platform::LocalNotifications>();
    show(QStringLiteral("one"));
    EXPECT_TRUE(logged(QStringLiteral("❌ Failed to create local notification: ")));
    EXPECT_EQ(m_preferences->getStringList(NotificationService::idsKey(kConversation)).value_or(QStringList()).size(), 1);
    // True even though the cancelling fails and is logged: the result does not depend on the
    // single ids being closed.
    EXPECT_TRUE(run(NotificationService::instance()->clearNotificationsForConversation(kConversation)));
    EXPECT_TRUE(logged(QStringLiteral("❌ BULLETPROOF: Error cancelling stored ID ")));
    // The ids are dropped in spite of the failure. If they stayed, each later clearing would
    // stumble over them again.
    EXPECT_FALSE(m_preferences->containsKey(NotificationService::idsKey(kConversation)));
}

TEST_F(NotificationServiceTest, AStoredIdThatIsNotANumberIsSkipped)
{
    show(QStringLiteral("one"));
    // The broken id is put first, so the good one is reached only if the loop goes on after the
    // error.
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
    // SetUp() left no callback, which is the state before the window exists. The payload is
    // conversation, sender and name, joined by a bar.
    NotificationService::instance()->handleNotificationTap(kConversation + u'|' + kSender + QStringLiteral("|Ann"));
    EXPECT_EQ(m_preferences->getBool(QStringLiteral("has_pending_navigation")), true);
    EXPECT_EQ(m_preferences->getString(QStringLiteral("pending_conversation_id")), kConversation);

    QStringList opened;
    NotificationService::setNavigationCallback([&](QString c, QString s, QString n) { opened = QStringList{c, s, n}; });
    run(NotificationService::instance()->checkPendingNavigation());
    EXPECT_EQ(opened, (QStringList{kConversation, kSender, QStringLiteral("Ann")}));
    // The flag stays in the store as false while the parked conversation is removed, so the two
    // are checked in different ways.
    EXPECT_EQ(m_preferences->getBool(QStringLiteral("has_pending_navigation")), false);
    EXPECT_FALSE(m_preferences->containsKey(QStringLiteral("pending_conversation_id")));
}

TEST_F(NotificationServiceTest, APayloadOfOnePartIsRefused)
{
    QStringList opened;
    NotificationService::setNavigationCallback([&](QString c, QString, QString) { opened << c; });
    NotificationService::instance()->handleNotificationTap(QStringLiteral("only-one-part"));
    // Can be checked at once: the tap is handed over by a direct call and not by a signal over the
    // bus.
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(logged(QStringLiteral("❌ UNIFIED: Invalid payload format: only-one-part")));
    // A refused payload must not be parked either, or the next start would try to open it.
    EXPECT_FALSE(m_preferences->containsKey(QStringLiteral("has_pending_navigation")));
}

TEST(NotificationPayloadTest, SplitsIntoAtMostThreeParts)
{
    struct Case {
        QString text;
        // No value means that the payload must be refused.
        std::optional<QStringList> parts;
    };
    // Only the first two bars separate, so "c|s|Ann|Lee|x" gives c, s and "Ann|Lee|x". A missing
    // third part becomes "Unknown User", while one that is there but empty, as in "c|s|", stays
    // empty.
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
        // Stops the test when the two disagree, so the expected parts are read below only when
        // there are some.
        ASSERT_EQ(parsed.has_value(), item.parts.has_value()) << item.text.toStdString();
        if (parsed) {
            EXPECT_EQ((QStringList{parsed->conversationId, parsed->senderId, parsed->senderName}), *item.parts)
                << item.text.toStdString();
        }
    }
    // The way there and back: text() puts the bar of the name in unchanged, and parse() gives it
    // back because it stops splitting after two.
    const NotificationPayload payload{QStringLiteral("c"), QStringLiteral("s"), QStringLiteral("A|B")};
    EXPECT_EQ(NotificationPayload::parse(payload.text())->senderName, QStringLiteral("A|B"));
}

TEST(NotificationIdsTest, HashesGiveThirtyBitIdsTheSameInEveryProcess)
{
    // Fixed numbers, because the ids are stored and used again by other processes and later runs.
    // A hash that gave other values would no longer match what is on the disk.
    EXPECT_EQ(NotificationService::individualId(1765800000123), 645617889);
    // A time of 0 keeps the id 0, unlike summaryId(), which never gives 0.
    EXPECT_EQ(NotificationService::individualId(0), 0);
    EXPECT_EQ(NotificationService::summaryId(QStringLiteral("3f2a9c1e-0000-4000-8000-000000000001")), 1019177069);
    EXPECT_EQ(NotificationService::summaryId(QStringLiteral("a")), 170824770);
    // A hash of 0 becomes 1.
    EXPECT_EQ(NotificationService::summaryId(QString()), 1);
    // The two larger times do not fit into 32 bits, yet the id must stay below 1 << 30, which is
    // 1073741824, and so fits a signed 32-bit number.
    for (qint64 ms : {qint64(1), qint64(1765800000123), qint64(4102444800000)})
        EXPECT_LT(NotificationService::individualId(ms), 1 << 30);
}

} // namespace
