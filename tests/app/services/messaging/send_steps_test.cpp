// A text sent into a conversation without another member, against the local
// backend: the recipient read says which case it met, and the participant
// and access checks run on this path too.
#include "messaging_backend_fixture.h"
#include "messaging_test_support.h"

#include "utils/logger.h"

using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

// Records the developer log while a test runs, so a test can tell by the exact lines which path a
// send took.
class SendStepsTest : public yorv::test::TwoAccountEngineFixture {
protected:
    void SetUp() override
    {
        TwoAccountEngineFixture::SetUp();
        // Set after the base SetUp, so lines logged during that setup are not recorded.
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) { m_log.append(entry.message); });
    }
    void TearDown() override
    {
        // The sink captures this fixture, so it is replaced by an empty one before the base
        // teardown and cannot outlive m_log.
        Logger::setDeveloperLogSink({});
        TwoAccountEngineFixture::TearDown();
    }

    QString conversationOf(yorv::test::BackendAccount& creator, const QStringList& members)
    {
        // A failure here is recorded without ending the test, and the empty id is returned; the
        // test body's ASSERT_FALSE checks then stop it.
        const QString id = accounts.openConversation(creator, members);
        if (id.isEmpty())
            ADD_FAILURE() << accounts.error().toStdString();
        return id;
    }

    // Matches a whole entry, not a part of one: the line must equal the logged message, ids
    // included.
    bool logged(const QString& line) const { return m_log.contains(line); }

    QStringList m_log;
};

} // namespace

TEST_F(SendStepsTest, ANoRecipientSendSaysWhichCaseItMetAndStillRunsItsChecks)
{
    struct Case {
        const char* name;
        QString conversation;
        QString recipientLine;
        QString checkLine; // the checks' last line for this message
    };
    const QString senderOnly = conversationOf(accounts.b, {accounts.b.id});
    // A's conversation without B: B sees no member of it at all.
    const QString foreign = conversationOf(accounts.a, {accounts.a.id});
    ASSERT_FALSE(senderOnly.isEmpty());
    ASSERT_FALSE(foreign.isEmpty());
    const QList<Case> cases{
        {"only the sender", senderOnly, QStringLiteral("⚠️ Could not find recipient in conversation: ") + senderOnly,
         QStringLiteral("✅ BACKGROUND: Network operations complete for text message %1")},
        {"no member visible", foreign, QStringLiteral("⚠️ No participants found in conversation: ") + foreign,
         QStringLiteral("❌ BACKGROUND: User not participant in conversation %1 - message %2 may fail")},
    };
    for (const Case& c : cases) {
        m_log.clear();
        const QString id = Uuid::generateV4();
        runTask(engine->sendMessage(QStringLiteral("anyone there?"), c.conversation, id));
        EXPECT_TRUE(logged(c.recipientLine)) << c.name << "\n" << m_log.join('\n').toStdString();
        // The other case's warning, which must be absent: for "only the sender" this is the "No
        // participants" line.
        const QString other = c.recipientLine.startsWith(QStringLiteral("⚠️ Could"))
                                  ? QStringLiteral("⚠️ No participants found in conversation: ")
                                  : QStringLiteral("⚠️ Could not find recipient in conversation: ");
        EXPECT_FALSE(logged(other + c.conversation)) << c.name;
        // The templates differ in what %1 means: with %2 present it is the conversation and %2 the
        // message, otherwise %1 is the message id.
        const QString checks = c.checkLine.contains(QStringLiteral("%2")) ? c.checkLine.arg(c.conversation, id)
                                                                          : c.checkLine.arg(id);
        // The checks may still be running when sendMessage returns, so their last line is waited
        // for; the earlier line below then needs no wait.
        EXPECT_TRUE(waitUntil([&] { return logged(checks); })) << c.name << "\n" << m_log.join('\n').toStdString();
        EXPECT_TRUE(logged(QStringLiteral("🔍 Ensuring participants exist for conversation: ") + c.conversation)) << c.name;
    }
}
