// Work for an account that ends part-way (its sign-out and another
// account's sign-in) stops at its next step: nothing of it is stored for,
// or acknowledged on behalf of, the next account.
#include "messaging_backend_fixture.h"
#include "messaging_test_support.h"

#include "services/messaging/message_service.h"
#include "utils/logger.h"

#include <QJsonObject>

using yorv::test::runTask;

namespace {

struct EndCase {
    const char* name;
    const char* atLine;  // the account changes while this line is logged
    bool storedBefore;   // the rows were stored for B before it ended
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class AccountEndTest : public yorv::test::TwoAccountEngineFixture, public ::testing::WithParamInterface<EndCase> {
protected:
    void SetUp() override
    {
        TwoAccountEngineFixture::SetUp();
        if (HasFatalFailure())
            return;
        signedInAs = accounts.b.id;
        context->currentUserId = [this]() {
            return signedInAs.isEmpty() ? std::nullopt : std::optional<QString>(signedInAs);
        };
        // Logged on the spot by the stage itself: the account changes exactly there.
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) {
            lines.append(entry.message);
            if (!switchAt.isEmpty() && entry.message.startsWith(switchAt)) {
                switchAt.clear();
                signedInAs = nextAccount;
            }
        });
    }
    void TearDown() override
    {
        Logger::setDeveloperLogSink({});
        TwoAccountEngineFixture::TearDown();
    }

    QString textFromA(const QString& text)
    {
        QJsonObject row = keys.sealFromA(text);
        const QString id = Uuid::generateV4();
        row.insert(QStringLiteral("id"), id);
        row.insert(QStringLiteral("content"), QString());
        row.insert(QStringLiteral("is_encrypted"), true);
        row.insert(QStringLiteral("message_type"), QStringLiteral("text"));
        row.insert(QStringLiteral("status"), QStringLiteral("sent"));
        EXPECT_FALSE(accounts.insertAsA(row).isEmpty());
        return id;
    }

    int logged(const QString& prefix) const
    {
        int n = 0;
        for (const QString& line : lines)
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }

    QString signedInAs;
    QString switchAt;
    const QString nextAccount = QStringLiteral("cccccccc-0000-4000-8000-00000000000c");
    QStringList lines;
};

} // namespace

TEST_P(AccountEndTest, ACatchUpOfAnEndedAccountStoresAndAcknowledgesNothingMore)
{
    const EndCase& c = GetParam();
    QStringList ids;
    for (int i = 0; i < 3; ++i)
        ids.append(textFromA(QStringLiteral("for B only %1").arg(i)));
    switchAt = QString::fromUtf8(c.atLine);

    EXPECT_FALSE(runTask(engine->syncMessages()));
    ASSERT_TRUE(switchAt.isEmpty()) << "the catch-up never reached " << c.atLine;
    // Whatever the stopped run had posted to the store has run by now.
    for (int i = 0; i < 2; ++i)
        runTask(database->run([](DatabaseSession&) {}));

    for (const QString& id : std::as_const(ids)) {
        EXPECT_EQ(runTask(database->getMessageById(id)).has_value(), c.storedBefore) << id.toStdString();
        EXPECT_EQ(accounts.backendStatus(id), QStringLiteral("sent"));
    }
    EXPECT_EQ(logged(QStringLiteral("📦 ACK BATCHING: Queuing")), 0);
    EXPECT_EQ(logged(QStringLiteral("⏳ SYNC:")), 0) << "an ended account's rows held the next account's start";
    EXPECT_EQ(logged(QStringLiteral("✅ PART 1 Complete")), 0);
    EXPECT_EQ(runTask(database->customSelect(QStringLiteral("SELECT id FROM status_retry_queue"))).size(), 0);
    // The run has ended, though early: "sync in progress" is not left set.
    EXPECT_EQ(context->preferences()->getBool(QStringLiteral("sync_in_progress")), std::optional<bool>(false));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, AccountEndTest,
    ::testing::Values(EndCase{"ConversationsRead", "📋 Syncing", false},
                      EndCase{"Decrypting", "🔑 ENCRYPTION: First key v", false},
                      EndCase{"Storing", "📥 Processing new incoming message", false},
                      EndCase{"Stored", "✅ Message processed and saved", true}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });
