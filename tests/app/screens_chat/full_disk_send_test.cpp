// Own texts typed while the disk under the store is full: each is shown
// failed with SEND (nothing stored half, nothing sent unseen), and goes
// once it is sent again with room on the disk.

#include "chat_screen_fixture.h"

#include "tests/support/artifacts.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/wait.h"
#include "utils/uuid.h"
#include "widgets/message_list/message_list_view.h"

#include <QApplication>
#include <QJsonObject>

using yorv::test::ChatScreenTest;
using yorv::test::runTask;
using yorv::test::SmallFilesystem;
using yorv::test::waitUntil;

namespace {

// Reads what the screen shows, not the store, since these entries never got a stored row.
QList<Message> failedEntries(const ChatScreen& screen)
{
    QList<Message> failed;
    for (const Message& m : screen.displayedMessages())
        if (m.status == QLatin1String("failed"))
            failed.append(m);
    return failed;
}

class FullDiskSendTest : public ChatScreenTest {
protected:
    // The store's folder is set in the constructor because gtest runs it before SetUp(), where the
    // base fixture does its preparation.
    FullDiskSendTest()
    {
        if (m_disk.isMounted())
            storeFolder = m_disk.path();
    }
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp() at once, so without the small disk neither the base
        // setup nor the test body runs.
        if (!m_disk.isMounted())
            GTEST_SKIP() << m_disk.whyNotMounted().toStdString();
        ChatScreenTest::SetUp();
    }

    // SQLite answers with the single row "ok" for a sound database. No rows give an empty string,
    // which fails the comparison as well.
    QString integrity()
    {
        const QList<QueryRow> rows = runTask(database->customSelect(QStringLiteral("PRAGMA integrity_check")));
        return rows.isEmpty() ? QString() : rows.first().read<QString>(QStringLiteral("integrity_check"));
    }

    SmallFilesystem m_disk{8 * 1024 * 1024};
};

TEST_F(FullDiskSendTest, TextsTypedWhileTheDiskIsFullShowFailedWithSendAndGoOnceSentAgainWithRoom)
{
    const QString chatId = directChat();
    // The suite's accounts share the conversation with earlier tests.
    const qsizetype remoteBefore = backendMessages(chatId).size();
    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    // Sent while there is room, this proves the store and the backend work and leaves one known
    // row to count from.
    typeAndSend(*screen, QStringLiteral("before the disk filled"));
    ASSERT_TRUE(waitUntil([&] {
        const QList<Message> rows = storedMessages(chatId);
        return rows.size() == 1 && rows.first().status == QLatin1String("sent");
    }));

    ASSERT_TRUE(m_disk.fill());
    const QStringList typed{QStringLiteral("typed while full 1"), QStringLiteral("typed while full 2")};
    // Waiting for the tasks after each text lets one failure finish before the next text is typed.
    for (const QString& text : typed) {
        typeAndSend(*screen, text);
        ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    }
    ASSERT_TRUE(waitUntil([&] { return failedEntries(*screen).size() == typed.size(); }, std::chrono::seconds(30)));
    // The reason is checked on each entry, after the wait has made sure there are as many failures
    // as typed texts.
    for (const Message& entry : failedEntries(*screen)) {
        EXPECT_TRUE(typed.contains(entry.content.value_or(QString())));
        EXPECT_EQ(entry.failureReason.value_or(QString()), QStringLiteral("Failed to send"));
    }
    // Neither was stored nor sent: only the text from before is anywhere.
    EXPECT_EQ(storedMessages(chatId).size(), 1);
    EXPECT_EQ(backendMessages(chatId).size(), remoteBefore + 1);
    EXPECT_TRUE(draftOf(*screen).isEmpty());
    screen->grab().save(yorv::test::artifactsDir() + QStringLiteral("/full_disk_failed_texts.png"));

    // With room again, SEND on each sends it once.
    m_disk.makeRoom();
    // failedEntries() returns a list of its own, so the loop isn't disturbed when a resend changes
    // what the screen shows.
    for (const Message& entry : failedEntries(*screen))
        emit screen->messageList()->resendRequested(entry);
    ASSERT_TRUE(waitUntil([&] {
        const QList<Message> rows = storedMessages(chatId);
        // Three rows are the early text and the two resent ones, and all must have reached "sent".
        return rows.size() == 3 && std::all_of(rows.cbegin(), rows.cend(), [](const Message& m) {
                   return m.status == QLatin1String("sent");
               });
    }, std::chrono::seconds(30)));
    QStringList sent;
    for (const Message& row : storedMessages(chatId)) {
        EXPECT_TRUE(Uuid::isVersion4(row.id));
        sent << row.content.value_or(QString());
    }
    // Counted by text, because two resends running side by side may be stored in either order.
    for (const QString& text : typed)
        EXPECT_EQ(sent.count(text), 1) << text.toStdString();
    EXPECT_EQ(backendMessages(chatId).size(), remoteBefore + 3);
    // The screen may follow the store with a delay, so its three messages are waited for.
    ASSERT_TRUE(waitUntil([&] { return failedEntries(*screen).isEmpty() && screen->displayedMessages().size() == 3; }));
    // Checked last, so it covers both the writes refused on the full disk and those made
    // afterwards.
    EXPECT_EQ(integrity(), QStringLiteral("ok"));
}

} // namespace
