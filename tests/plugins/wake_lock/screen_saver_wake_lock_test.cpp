/*
 * Checks ScreenSaverWakeLock against a fake screen saver on a private session bus. The fake hands
 * out a cookie for each Inhibit call and notes each cookie given back, so a test can match a hold
 * with its release. Client and server use separate connections, so calls travel over the bus and
 * tests wait for their effect. Tests that want a screen saver call serve() first; leaving it out
 * gives a bus without one.
 */
#include "plugins/wake_lock/screen_saver_wake_lock.h"
#include "tests/notifications/notification_bus.h"
#include "tests/support/wait.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>

#include <gtest/gtest.h>

using yorv::plugins::ScreenSaverWakeLock;
using namespace yorv::test;

namespace {

// A screen saver that records what it is asked and can hold its answers back.
class FakeScreenSaver : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

public:
    // One Inhibit call as it arrived, with the cookie given for it.
    struct Inhibition {
        QString appName;
        QString reason;
        uint cookie = 0;
    };
    QList<Inhibition> inhibited;
    QList<uint> released;
    bool holdAnswers = false;
    // Calls still waiting for a reply. Entry i belongs to entry i of m_heldCookies, so both lists
    // are filled and cleared together.
    QList<QDBusMessage> heldBack;

    // Has to be given the connection the calls came in on, as the replies go back through it.
    void answerHeldBack(QDBusConnection bus)
    {
        for (qsizetype i = 0; i < heldBack.size(); ++i)
            bus.send(heldBack[i].createReply(QVariant::fromValue(m_heldCookies.value(i))));
        // Cleared so that a second call does not answer the same messages again.
        heldBack.clear();
        m_heldCookies.clear();
    }

public slots:
    // Records the call even when the answer is held back, so a test can know the cookie before the
    // client does.
    uint Inhibit(const QString& appName, const QString& reason)
    {
        const uint cookie = m_next++;
        inhibited.append({appName, reason, cookie});
        if (holdAnswers) {
            // Tells Qt to send no reply of its own; the value returned below is then ignored, and
            // answerHeldBack() sends it later.
            setDelayedReply(true);
            heldBack.append(message());
            m_heldCookies.append(cookie);
        }
        return cookie;
    }
    void UnInhibit(uint cookie) { released.append(cookie); }

private:
    // The first cookie is 41, the next 42, so neither can be mistaken for the default 0 or for a
    // list index.
    uint m_next = 41;
    QList<uint> m_heldCookies;
};

class WakeLockTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_bus.start()) << m_bus.errorText().toStdString(); }

    // The object is registered before the name, so a client that finds the name also finds the
    // object behind it.
    void serve()
    {
        m_serverBus = m_bus.connect(QStringLiteral("screen-saver"));
        ASSERT_TRUE(m_serverBus.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &m_saver,
                                               QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(m_serverBus.registerService(QStringLiteral("org.freedesktop.ScreenSaver")));
    }

    PrivateSessionBus m_bus;
    // QDBusConnection has no default constructor, so this holds an unconnected one until serve()
    // replaces it.
    QDBusConnection m_serverBus{QStringLiteral("none")};
    FakeScreenSaver m_saver;
};

} // namespace

TEST_F(WakeLockTest, AHoldInhibitsTheScreenSaverAndItsEndReleasesItsCookie)
{
    serve();
    ScreenSaverWakeLock wakeLock(m_bus.connect(QStringLiteral("client")));
    QStringList refusals;
    auto first = wakeLock.keepScreenOn(QStringLiteral("Recording a voice message"),
                                       [&](const QString& why) { refusals << why; });
    auto second = wakeLock.keepScreenOn(QStringLiteral("another"), [&](const QString& why) { refusals << why; });
    // Both calls must have arrived before their entries are read by index.
    ASSERT_TRUE(waitUntil([&] { return m_saver.inhibited.size() == 2; }));
    EXPECT_EQ(m_saver.inhibited[0].appName, QStringLiteral("yorv messenger"));
    EXPECT_EQ(m_saver.inhibited[0].reason, QStringLiteral("Recording a voice message"));
    // The later hold goes first: 42 has to come back before 41, which shows that each hold
    // releases its own cookie and not simply the oldest.
    second.reset();
    ASSERT_TRUE(waitUntil([&] { return m_saver.released.size() == 1; }));
    EXPECT_EQ(m_saver.released.first(), m_saver.inhibited[1].cookie);
    first.reset();
    ASSERT_TRUE(waitUntil([&] { return m_saver.released.size() == 2; }));
    EXPECT_EQ(m_saver.released.last(), m_saver.inhibited[0].cookie);
    EXPECT_TRUE(refusals.isEmpty());
}

// Let go before the screen saver answered: the cookie is released as soon as
// it arrives, so the screen never stays on for nobody.
TEST_F(WakeLockTest, AHoldLetGoBeforeTheAnswerReleasesTheCookieWhenItComes)
{
    serve();
    m_saver.holdAnswers = true;
    ScreenSaverWakeLock wakeLock(m_bus.connect(QStringLiteral("client")));
    auto hold = wakeLock.keepScreenOn(QStringLiteral("Recording a voice message"), nullptr);
    // Makes sure the call has reached the screen saver, so the hold ends between question and
    // answer.
    ASSERT_TRUE(waitUntil([&] { return m_saver.heldBack.size() == 1; }));
    hold.reset();
    // The client has no cookie yet, so there is nothing it could release.
    EXPECT_TRUE(m_saver.released.isEmpty());
    m_saver.answerHeldBack(m_serverBus);
    ASSERT_TRUE(waitUntil([&] { return m_saver.released.size() == 1; }));
    EXPECT_EQ(m_saver.released.first(), m_saver.inhibited.first().cookie);
}

// A desktop without a screen saver on the bus: the refusal is told, and the
// hold's end does nothing.
TEST_F(WakeLockTest, WithoutAScreenSaverTheRefusalIsToldAndNothingBreaks)
{
    // serve() is not called, so nobody owns the screen saver's name on this bus.
    ScreenSaverWakeLock wakeLock(m_bus.connect(QStringLiteral("client")));
    QStringList refusals;
    auto hold = wakeLock.keepScreenOn(QStringLiteral("Recording a voice message"),
                                      [&](const QString& why) { refusals << why; });
    ASSERT_TRUE(waitUntil([&] { return !refusals.isEmpty(); }));
    EXPECT_FALSE(refusals.first().isEmpty());
    hold.reset();

    // Nor on a connection that is no bus at all.
    ScreenSaverWakeLock offline(QDBusConnection(QStringLiteral("no such bus")));
    // A list of its own, so the refusal from the first lock cannot satisfy this wait.
    QStringList offlineRefusals;
    auto none = offline.keepScreenOn(QStringLiteral("x"), [&](const QString& why) { offlineRefusals << why; });
    ASSERT_TRUE(waitUntil([&] { return !offlineRefusals.isEmpty(); }));
}

#include "screen_saver_wake_lock_test.moc"
