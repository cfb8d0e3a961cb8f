// A message this device stored whose delivery mark never reached the
// backend: the next synchronisation gets it back "sent" and acknowledges it
// again, without storing or notifying it again.
#include "messaging_backend_fixture.h"
#include "messaging_test_support.h"

#include "services/messaging/message_service.h"
#include "utils/logger.h"

#include <QJsonObject>

using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

class AcknowledgeAgainTest : public yorv::test::TwoAccountEngineFixture {
protected:
    void SetUp() override
    {
        TwoAccountEngineFixture::SetUp();
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) { lines.append(entry.message); });
    }
    void TearDown() override
    {
        Logger::setDeveloperLogSink({});
        TwoAccountEngineFixture::TearDown();
    }

    // A's row on the backend, and B's copy of it stored with the given
    // status, as a run that stored it but whose acknowledgement failed left it.
    QString storedButSent(const QString& kind, const QString& localStatus, bool downloaded)
    {
        const QString id = Uuid::generateV4();
        QJsonObject row = keys.sealFromA(QStringLiteral("already here"));
        row.insert(QStringLiteral("id"), id);
        row.insert(QStringLiteral("content"), QString());
        row.insert(QStringLiteral("is_encrypted"), true);
        row.insert(QStringLiteral("message_type"), kind);
        row.insert(QStringLiteral("status"), QStringLiteral("sent"));
        EXPECT_FALSE(accounts.insertAsA(row).isEmpty());
        MessagesCompanion local = messagesInsert(id, accounts.conversationId, accounts.a.id, kind, localStatus,
                                                 QStringLiteral("{}"), QStringLiteral("[]"), QStringLiteral("[]"));
        local.content = QStringLiteral("already here");
        local.createdAt = DateTime::nowUtc();
        local.updatedAt = DateTime::nowUtc();
        if (downloaded)
            local.downloadStatus = QStringLiteral("completed");
        runTask(database->sendMessage(local));
        return id;
    }

    int logged(const QString& words) const
    {
        int n = 0;
        for (const QString& line : lines)
            n += line.contains(words) ? 1 : 0;
        return n;
    }

    QStringList lines;
};

} // namespace

TEST_F(AcknowledgeAgainTest, AStoredMessageStillSentIsAcknowledgedAgainAndNotStoredAgain)
{
    struct Case {
        const char* kind;
        const char* localStatus;
        bool downloaded;
        bool acknowledged;   // the backend hears "delivered"
        const char* localAfter;
    };
    const Case cases[] = {
        {"text", "delivered", false, true, "delivered"}, // its acknowledgement failed
        {"text", "read", false, true, "read"},
        {"text", "sent", false, true, "delivered"},      // stored, never marked
        {"image", "delivered", true, true, "delivered"}, // downloaded, its mark failed
        {"image", "sent", false, false, "sent"},         // still waiting for its download
    };
    QStringList ids;
    for (const Case& c : cases)
        ids.append(storedButSent(QString::fromLatin1(c.kind), QString::fromLatin1(c.localStatus), c.downloaded));

    ASSERT_TRUE(runTask(engine->syncMessages())) << lines.join('\n').toStdString();
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (!cases[i].acknowledged)
            continue;
        EXPECT_TRUE(waitUntil([&] { return accounts.backendStatus(ids.at(i)) == QLatin1String("delivered"); },
                              std::chrono::milliseconds(30000)))
            << cases[i].kind << " " << cases[i].localStatus;
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].kind) + " " + cases[i].localStatus);
        const std::optional<Message> local = runTask(database->getMessageById(ids.at(i)));
        ASSERT_TRUE(local);
        EXPECT_EQ(local->status, QString::fromLatin1(cases[i].localAfter));
        EXPECT_EQ(logged(QStringLiteral("Queuing delivery ACK for message ") + ids.at(i)), cases[i].acknowledged ? 1 : 0);
        // Taken as stored: not decrypted, stored or notified again.
        EXPECT_EQ(logged(QStringLiteral("✅ Message processed and saved: ") + ids.at(i)), 0);
    }
    EXPECT_EQ(accounts.backendStatus(ids.last()), QStringLiteral("sent"));
}
