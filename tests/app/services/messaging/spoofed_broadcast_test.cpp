// Public topics stay open to broadcasts, as on the hosted service: anyone
// with an account may broadcast on B's messages channel, over the socket or
// through the broadcast API. The engine takes rows only from the channel's
// row changes, so broadcasts shaped like them change nothing in B's store.
#include "messaging_backend_fixture.h"
#include "messaging_test_support.h"

#include "services/messaging/message_service.h"
#include "utils/iso_time.h"

#include <QDateTime>

using yorv::test::runTask;
using yorv::test::waitUntil;

namespace {

class SpoofedBroadcastTest : public yorv::test::TwoAccountEngineFixture {
protected:
    std::optional<Message> stored(const QString& id) { return runTask(database->getMessageById(id)); }

    // A text from A to B, as A's client inserts it; its id.
    QString textFromA(const QString& text)
    {
        const QString id = Uuid::generateV4();
        return accounts.insertAsA({{QStringLiteral("id"), id},
                                   {QStringLiteral("content"), text},
                                   {QStringLiteral("message_type"), QStringLiteral("text")}})
                       .isEmpty()
                   ? QString()
                   : id;
    }

    // A row change as the server sends one, of a message row from A.
    QJsonObject changeOf(const QString& type, const QString& id, const QString& status) const
    {
        const QString now = IsoTime::toUtcText(QDateTime::currentDateTimeUtc());
        const QJsonObject record{{QStringLiteral("id"), id},
                                 {QStringLiteral("conversation_id"), accounts.conversationId},
                                 {QStringLiteral("sender_id"), accounts.a.id},
                                 {QStringLiteral("content"), QStringLiteral("spoofed")},
                                 {QStringLiteral("message_type"), QStringLiteral("text")},
                                 {QStringLiteral("status"), status},
                                 {QStringLiteral("created_at"), now}};
        return QJsonObject{{QStringLiteral("schema"), QStringLiteral("public")},
                           {QStringLiteral("table"), QStringLiteral("messages")},
                           {QStringLiteral("commit_timestamp"), now},
                           {QStringLiteral("type"), type},
                           {QStringLiteral("eventType"), type},
                           {QStringLiteral("record"), record},
                           {QStringLiteral("new"), record},
                           {QStringLiteral("data"), QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("record"), record}}},
                           {QStringLiteral("errors"), QJsonValue::Null}};
    }
};

} // namespace

TEST_F(SpoofedBroadcastTest, BroadcastsShapedLikeRowChangesOnTheMessagesChannelChangeNothing)
{
    runTask(engine->initialize());
    // The channel is live once a row sent now arrives.
    const QString live = textFromA(QStringLiteral("before"));
    ASSERT_FALSE(live.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return stored(live).has_value(); }, std::chrono::seconds(20)));
    ASSERT_NE(stored(live)->status, QStringLiteral("read"));

    // A stranger, who shares no conversation with B.
    yorv::backend::SupabaseOptions options;
    options.url = QUrl(accounts.backend.url());
    options.anonKey = accounts.backend.anonKey();
    yorv::backend::SupabaseClient stranger(options);
    auto signedUp = runTask(stranger.auth().signUp(Uuid::generateV4().left(8) + QStringLiteral("@chat.example"),
                                                   QStringLiteral("secret-pass"),
                                                   QJsonObject{{QStringLiteral("username"), QStringLiteral("eve")}}));
    ASSERT_TRUE(signedUp.ok()) << signedUp.error().toString().toStdString();
    const QString topic = QStringLiteral("messages_") + accounts.b.id;
    std::shared_ptr<yorv::backend::RealtimeChannel> joined = stranger.channel(topic);
    // It hears its own broadcasts on the topic, so the test knows they went out.
    int heard = 0;
    joined->setBroadcastAck(true).setBroadcastSelf(true).onBroadcast(QString(), [&](const QString&, const QJsonObject&) {
        ++heard;
    });
    ASSERT_TRUE(runTask(joined->subscribe()).ok());

    struct Spoof {
        const char* what;
        bool overSocket;
        QString event;
        QString type;     // of the row change it imitates
        QString id;       // of the row it names
        QString status;
    };
    const QString forged = Uuid::generateV4();
    const Spoof spoofs[] = {
        {"an insert through the broadcast API", false, QStringLiteral("INSERT"), QStringLiteral("INSERT"), forged,
         QStringLiteral("sent")},
        {"a row change through the broadcast API", false, QStringLiteral("postgres_changes"), QStringLiteral("INSERT"),
         forged, QStringLiteral("sent")},
        {"an insert over the socket", true, QStringLiteral("INSERT"), QStringLiteral("INSERT"), forged,
         QStringLiteral("sent")},
        {"a row change over the socket", true, QStringLiteral("postgres_changes"), QStringLiteral("INSERT"), forged,
         QStringLiteral("sent")},
        {"a status change of a stored row", true, QStringLiteral("postgres_changes"), QStringLiteral("UPDATE"), live,
         QStringLiteral("read")},
        {"a status change through the broadcast API", false, QStringLiteral("UPDATE"), QStringLiteral("UPDATE"), live,
         QStringLiteral("read")},
    };
    for (const Spoof& spoof : spoofs) {
        SCOPED_TRACE(spoof.what);
        const QJsonObject payload = changeOf(spoof.type, spoof.id, spoof.status);
        const auto sent = spoof.overSocket ? runTask(joined->sendBroadcast(spoof.event, payload))
                                           : runTask(stranger.realtime().broadcast(topic, spoof.event, payload));
        EXPECT_TRUE(sent.ok()) << sent.error().toString().toStdString();
    }

    ASSERT_TRUE(waitUntil([&] { return heard == static_cast<int>(std::size(spoofs)); }, std::chrono::seconds(20)))
        << heard;
    // A row A sends after them arrives; by then every broadcast has too.
    const QString after = textFromA(QStringLiteral("after"));
    ASSERT_FALSE(after.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return stored(after).has_value(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(stored(forged).has_value());
    EXPECT_NE(stored(live)->status, QStringLiteral("read"));
    EXPECT_EQ(stored(live)->content.value_or(QString()), QStringLiteral("before"));
    const QList<QueryRow> count = runTask(database->customSelect(QStringLiteral("SELECT COUNT(*) AS n FROM messages")));
    EXPECT_EQ(count.first().value(QStringLiteral("n")).toInt64(), 2);
}
