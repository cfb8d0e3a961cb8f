/*
 * Drives real chat screens against a local store and the local backend, and checks what the user
 * sees, what is stored and what reaches the backend. Most tests put rows into the store, open a
 * screen, wait until its running tasks are down to 0, act through the composer, the message list
 * or a shared file, and then poll with waitUntil, because the work ends later on the event loop.
 * Several screens can be open at once and share process-wide state: the active conversation mark,
 * the voice look-up, the notification service, the log sink and the theme. A test that changes one
 * of these puts it back before it ends, or the next test would start from it. Log lines serve as
 * evidence where a step leaves no other trace.
 */
#include "chat_screen_fixture.h"

#include "platform/app_folders.h"
#include "platform/platform_registry.h"
#include "platform/video_tools.h"
#include "plugins/video_playback/mpv_video_player.h"
#include "plugins/video_tools/ffmpeg_video_tools.h"
#include "tests/support/gated_video_tools.h"
#include "tests/support/media_fixtures.h"
#include "screens/chat/chat_snack_bar.h"
#include "screens/home/desktop_layout.h"
#include "screens/home/main_screen.h"
#include "screens/home/page_navigator.h"
#include "screens/media/media_preview_screens.h"
#include "widgets/zoomable_image_view.h"
#include "services/store/active_chat_manager.h"
#include "services/media/voice_message_manager.h"
#include "services/notifications/notification_service.h"
#include "providers/unified_pending_messages.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait.h"
#include "theme/app_theme.h"
#include "utils/logger.h"
#include "utils/owned_files.h"
#include "utils/uuid.h"
#include "widgets/composer/message_input.h"
#include "widgets/message_list/message_list_view.h"
#include "tests/support/artifacts.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMutex>
#include <QMutexLocker>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QLineEdit>
#include <QTest>
#include <QTextCursor>
#include <QToolButton>

#include <sqlite3.h>

using yorv::platform::AppFolders;
using yorv::test::ChatScreenTest;
using yorv::test::runTask;
using yorv::test::waitUntil;
using namespace std::chrono_literals;

namespace {

using yorv::test::artifactsDir;

// Gives the first displayed message that matches, as a copy, so the result stays usable after the
// screen's list changes. It is empty when nothing matches, which lets a wait poll it with
// has_value() before a test reads from it.
std::optional<Message> displayed(const ChatScreen& screen, const std::function<bool(const Message&)>& match)
{
    for (const Message& m : screen.displayedMessages())
        if (match(m))
            return m;
    return std::nullopt;
}

// Tells a pending text entry, whose id starts with "temp_", from a row under its final id. An
// empty list gives false, so a test that needs a row to be there has to check the size as well.
bool anyTemporary(const QList<Message>& rows)
{
    return std::any_of(rows.cbegin(), rows.cend(), [](const Message& m) { return m.id.startsWith("temp_"); });
}

// Log lines as they are written, from any thread, until it goes.
class LogCapture {
public:
    // The sink holds a pointer to this object, so the destructor has to put an empty sink in its
    // place before the lines go. That empties the sink whoever set it, which is why the tests keep
    // one capture at a time and end it before starting the next.
    LogCapture()
    {
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) {
            QMutexLocker lock(&m_mutex);
            m_lines.append(entry.message);
        });
    }
    ~LogCapture() { Logger::setDeveloperLogSink({}); }
    // Compares whole lines, not parts of them: a text that is only the beginning of a logged line
    // is not found here. Lines with a changing tail, such as a tick number, are looked for with
    // countStarting.
    bool contains(const QString& line) const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines.contains(line);
    }
    // Counts lines by their beginning, so one call covers lines that differ in their tail. Tests
    // use the count to show that something happened exactly once, or did not happen again, which
    // contains cannot tell.
    int countStarting(const QString& start) const
    {
        QMutexLocker lock(&m_mutex);
        return static_cast<int>(std::count_if(m_lines.cbegin(), m_lines.cend(),
                                              [&](const QString& line) { return line.startsWith(start); }));
    }

private:
    // Mutable so that the const readers can lock it too; a line may be appended from another
    // thread while the test thread is searching the list.
    mutable QMutex m_mutex;
    QStringList m_lines;
};

} // namespace

// Adds helpers that write rows straight into the local store, past the message service, so a test
// can begin with a known history and with states such as a failed upload. They also read single
// rows back, fresh on each call, for use inside a wait.
class ChatScreenSteps : public ChatScreenTest {
protected:
    // A message stored in the conversation, as received or sent earlier.
    QString store(const QString& chatId, const QString& sender, const QString& text, const QString& status,
                  qint64 minutesAgo = 0, const QString& mediaPath = {})
    {
        // The media path alone decides the type: with a path the row is an "image", without one a
        // "text". The sender decides the direction, so meId() makes an own message and peerId() a
        // received one. No file is made for the path; a test that needs one writes it itself.
        const QString id = Uuid::generateV4();
        MessagesCompanion row = messagesInsert(id, chatId, sender, mediaPath.isEmpty() ? QStringLiteral("text")
                                                                                     : QStringLiteral("image"),
                                               status, QStringLiteral("{}"), QStringLiteral("[]"), QStringLiteral("[]"));
        row.content = text;
        if (!mediaPath.isEmpty())
            row.mediaPath = mediaPath;
        storeAt(row, minutesAgo);
        return id;
    }

    // Stores the row as made that many minutes ago.
    void storeAt(MessagesCompanion& row, qint64 minutesAgo)
    {
        // One minute is 60000 ms, so minutesAgo = 5 puts the row 300000 ms before now. Both times
        // and the sequence number come from this one moment and so agree on the order. Tests that
        // depend on the order give their rows different minutes, with the larger number being the
        // older row.
        const DateTime at = DateTime::fromMillisecondsSinceEpoch(QDateTime::currentMSecsSinceEpoch() - minutesAgo * 60000);
        row.createdAt = at;
        row.updatedAt = at;
        row.sequenceNumber = at.millisecondsSinceEpoch();
        runTask(database->sendMessage(row));
    }

    // An own voice note whose send failed, on an open screen, with the
    // engine signed out so that a send of it fails at once.
    struct FailedNote {
        // Declared before the screen so that it is destroyed after it: members go in reverse
        // order, and the note's file has to outlast the screen that shows it.
        QTemporaryDir files;
        QString id;
        std::unique_ptr<ChatScreen> screen;
        // Found as a child of the screen and owned by it, so it must not be used once the screen
        // is closed.
        MessageListView* list = nullptr;
        Message row;
    };
    // Returns void because the ASSERT macros need it, and a failed one leaves only this function.
    // Callers therefore wrap the call in ASSERT_NO_FATAL_FAILURE; without that they would go on
    // with a null list. The engine stays signed out on return, and the tests sign it in again
    // before they close the screen.
    void openFailedNote(FailedNote& note)
    {
        const QString chatId = directChat();
        note.id = storeVoice(chatId, meId(), note.files.filePath(QStringLiteral("mine.m4a")), 1, std::nullopt,
                             QStringLiteral("failed"), QStringLiteral("failed"));
        note.screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
        // The row has to be on screen before it is copied below, because the tests hand that copy
        // back to the list's signals just as a click on the bubble would.
        ASSERT_TRUE(waitUntil([&] { return note.screen->displayedMessages().size() == 1; }));
        *engineSignedIn = false;
        note.list = note.screen->findChild<MessageListView*>();
        ASSERT_NE(note.list, nullptr);
        const std::optional<Message> row =
            displayed(*note.screen, [&](const Message& m) { return m.id == note.id; });
        ASSERT_TRUE(row);
        note.row = *row;
    }

    // A voice note stored in the conversation; a local path gets a file
    // with the head of an M4A note.
    QString storeVoice(const QString& chatId, const QString& sender, const QString& path, qint64 minutesAgo,
                       std::optional<QString> download, std::optional<QString> upload = std::nullopt,
                       const QString& status = QStringLiteral("delivered"))
    {
        // The path chooses one of three situations: empty gives a file in the app's own voice
        // folder, a local path gives a file at that place, and an address gives no file. The two
        // optional statuses are set on the row only when given, so an own note can go without a
        // download status and a received one without an upload status.
        const QString id = Uuid::generateV4();
        // No path: the copy a completed download leaves in its folder.
        QString where = path;
        if (where.isEmpty()) {
            const QDir folder(QDir(yorv::platform::AppFolders::documentsDir()).filePath(QStringLiteral("cached_voices")));
            EXPECT_TRUE(folder.mkpath(QStringLiteral(".")));
            where = folder.filePath(QStringLiteral("voice_") + id + QStringLiteral(".m4a"));
        }
        // Text with "://" in it is taken as a remote address, where there is nothing to write.
        // This is the state of a received note whose download has not ended.
        if (!where.contains(QLatin1String("://"))) {
            QFile file(where);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            // An M4A file starts with a "ftyp" box whose first four bytes hold the box's length.
            // Here they say hex 18, which is 24, and that is what is written: 4 + 8 + 4 + 8 bytes.
            // If the brands are changed, the length has to follow.
            file.write(QByteArray::fromHex("00000018") + "ftypM4A " + QByteArray(4, '\0') + "M4A isom");
        }
        MessagesCompanion row = messagesInsert(id, chatId, sender, QStringLiteral("voice"), status, QStringLiteral("{}"),
                                               QStringLiteral("[]"), QStringLiteral("[]"));
        row.mediaPath = where;
        row.mediaDuration = 2500;
        row.waveformData = QStringLiteral("[0.5,1.0]");
        if (download)
            row.downloadStatus = *download;
        if (upload)
            row.uploadStatus = *upload;
        storeAt(row, minutesAgo);
        return id;
    }

    // A row that is not there gives the text "<missing>", which equals no real status. A
    // comparison in a wait then stays false, and a failed check prints something readable.
    QString statusOf(const QString& id)
    {
        const std::optional<Message> row = runTask(database->getMessageById(id));
        return row ? row->status : QStringLiteral("<missing>");
    }

    // Reads the store anew on each call and is empty when the conversation is not listed, so a
    // wait tests the result before it looks at a field.
    std::optional<Chat> chat(const QString& id) { return runTask(service->getChatById(id)); }
};

TEST_F(ChatScreenSteps, OpeningMarksTheConversationActiveAndReadAndClosingClearsOnlyItsOwnMark)
{
    const QString chatId = directChat();
    const QString incoming = store(chatId, peerId(), QStringLiteral("are you there?"), QStringLiteral("delivered"));
    // The count is set by hand to 3, so that the 0 expected later is a change made by the opening
    // and not the value the row happened to start with.
    runTask(database->customStatement(QStringLiteral("UPDATE chats SET unread_count = 3 WHERE id = ?"),
                                      {SqlValue(chatId)}));

    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    // Set before the page is first drawn.
    EXPECT_EQ(ActiveChatManager::instance().activeChatId(), chatId);
    EXPECT_EQ(screen->currentChatId(), chatId);
    ASSERT_TRUE(waitUntil([&] { return statusOf(incoming) == QLatin1String("read"); }));
    ASSERT_TRUE(waitUntil([&] { return chat(chatId) && chat(chatId)->unreadCount == 0; }));
    ASSERT_TRUE(waitUntil([&] { return screen->displayedMessages().size() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return screen->isDownloadRefreshRunning(); }));

    close(screen);
    EXPECT_FALSE(ActiveChatManager::instance().activeChatId().has_value());

    // A screen opened since keeps its mark when an older one closes.
    auto older = open({QStringLiteral("Peer Person"), chatId, peerId()});
    // A made-up id with no stored conversation is enough here: a screen that is given an id takes
    // it from its arguments and sets the mark before any look-up.
    const QString other = Uuid::generateV4();
    auto newer = open({QStringLiteral("Group"), other, std::nullopt});
    EXPECT_EQ(ActiveChatManager::instance().activeChatId(), other);
    // The older screen goes while the mark names the newer one's conversation. Clearing without
    // comparing would leave the open conversation without a mark, and messages arriving in it
    // would count as unread.
    close(older);
    EXPECT_EQ(ActiveChatManager::instance().activeChatId(), other);
    close(newer);
    EXPECT_FALSE(ActiveChatManager::instance().activeChatId().has_value());
}

// The two panes replace a conversation screen with a new one for the same
// conversation; the old one, going later, leaves the new one's mark, so
// what arrives in the open conversation is neither counted unread nor
// notified.
TEST_F(ChatScreenSteps, TwoPanesReplacingAScreenOfTheSameConversationKeepItsMark)
{
    const QString chatId = directChat();
    QTemporaryDir files;
    // The two ways differ in how the first screen gets its conversation. With the shared item it
    // is given the id at once; with the contact's row it gets an empty id and has to find the
    // conversation, so the wait below covers both.
    enum class Replacement { sharedItem, rowOfTheContactsConversation };
    const struct {
        const char* name;
        Replacement replacement;
    } cases[] = {
        {"a shared item is opened in it", Replacement::sharedItem},
        {"the contact's screen, then its conversation's row", Replacement::rowOfTheContactsConversation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto layout = std::make_unique<DesktopLayout>();
        layout->resize(1000, 700);
        layout->show();
        if (c.replacement == Replacement::sharedItem)
            layout->_onChatSelected(chatId, QStringLiteral("Peer Person"), peerId());
        else
            layout->_onChatSelected(QString(), QStringLiteral("Peer Person"), peerId());
        // A QPointer turns null when the widget is destroyed, which is how the test sees that the
        // replaced screen is really gone and not merely hidden.
        QPointer<QWidget> first = layout->currentChatScreen();
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(waitUntil([&] { return ActiveChatManager::instance().activeChatId() == chatId; }));

        if (c.replacement == Replacement::sharedItem) {
            ChatScreen::Arguments shared{QStringLiteral("Peer Person"), chatId, peerId()};
            shared.sharedImagePath = files.filePath(QStringLiteral("gone.jpg")); // says so, opens nothing
            layout->showChatWithSharedItem(shared);
        } else {
            layout->_onChatSelected(chatId, QStringLiteral("Peer Person"), peerId());
        }
        ASSERT_NE(layout->currentChatScreen(), first.data());
        // The mark is checked only after the old screen has been destroyed, since its going is the
        // moment at which the mark could be lost. Both screens have the same conversation id, so
        // comparing ids alone would not tell whose mark it is.
        ASSERT_TRUE(waitUntil([&] { return first.isNull(); }));
        EXPECT_EQ(ActiveChatManager::instance().activeChatId(), chatId);

        // The screen shown now takes its mark with it when it goes.
        ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
        layout.reset();
        EXPECT_FALSE(ActiveChatManager::instance().activeChatId().has_value());
    }
}

TEST_F(ChatScreenSteps, OpenedWithTheContactAloneFindsTheStoredConversationOrWaitsForTheFirstSend)
{
    // The contact's id is freshly made, so the store holds no conversation with them and the
    // look-up comes back empty.
    auto none = open({QStringLiteral("Nobody"), std::nullopt, Uuid::generateV4()});
    // Waits for the look-up to end. Before that the missing id would prove nothing, because it is
    // missing at the start in either case.
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    EXPECT_FALSE(none->currentChatId().has_value());
    EXPECT_FALSE(ActiveChatManager::instance().activeChatId().has_value());
    EXPECT_FALSE(none->isDownloadRefreshRunning());
    EXPECT_EQ(none->title(), QStringLiteral("Nobody"));
    // The menu entry does nothing while no conversation is known.
    none->findChild<QAction*>(QStringLiteral("clearChatAction"))->trigger();
    EXPECT_EQ(none->findChild<QMessageBox*>(), nullptr);
    close(none);

    const QString chatId = directChat();
    auto screen = open({QStringLiteral("Peer Person"), std::nullopt, peerId()});
    // Typed before the look-up answers: the words follow into the found
    // conversation's composer.
    QTextCursor(screen->composer()->findChild<QPlainTextEdit*>()->document()).insertText(QStringLiteral("early words"));
    ASSERT_TRUE(waitUntil([&] { return screen->currentChatId() == chatId; }));
    EXPECT_EQ(ActiveChatManager::instance().activeChatId(), chatId);
    // The composer's key is built from the conversation id, so the new key shows that the composer
    // now belongs to the conversation found and no longer to the contact alone.
    EXPECT_EQ(screen->composer()->key(), QStringLiteral("message_input_") + chatId);
    EXPECT_EQ(draftOf(*screen), QStringLiteral("early words"));
    auto* send = screen->composer()->findChild<QToolButton*>(QStringLiteral("send"));
    // The send button has to show for the words carried over, or the user could see a draft with
    // no button to send it.
    EXPECT_TRUE(waitUntil([&] { return send->isVisible(); }));
}

// A new chat with a contact is open, and the contact writes first: their
// conversation is taken in and its texts show, read, instead of the empty
// "Start a conversation" page staying up while the list counts them unread.
TEST_F(ChatScreenSteps, AConversationTheContactStartsWhileTheirNewChatIsOpenIsShownThere)
{
    // The order matters: the screen's look-up ends with nothing found before the conversation is
    // made below. The id can then reach the screen only through a later change in the store, and
    // not from the look-up at opening.
    auto screen = open({QStringLiteral("Peer Person"), std::nullopt, peerId()});
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    ASSERT_FALSE(screen->currentChatId().has_value());

    const QString chatId = directChat();
    const QString incoming = store(chatId, peerId(), QStringLiteral("hello from the peer"), QStringLiteral("delivered"));
    ASSERT_TRUE(waitUntil([&] { return screen->currentChatId() == chatId; }));
    EXPECT_EQ(ActiveChatManager::instance().activeChatId(), chatId);
    ASSERT_TRUE(waitUntil([&] { return screen->displayedMessages().size() == 1; }));
    EXPECT_EQ(screen->displayedMessages().first().id, incoming);
    EXPECT_TRUE(waitUntil([&] { return statusOf(incoming) == QLatin1String("read"); }));
    close(screen);
}

// Follows one text through its stages: a pending entry under a temporary id, a stored row with
// status "sent" under a real id, the same id on the backend, and at last the stored row as the
// only one on screen.
TEST_F(ChatScreenSteps, SentTextReachesStoreAndBackendAndItsStoredRowReplacesThePendingOne)
{
    const QString chatId = directChat();
    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));

    // The blanks around the text are cut before it is shown, stored and sent: "  Hello there  "
    // becomes "Hello there" in each of the checks below.
    typeAndSend(*screen, QStringLiteral("  Hello there  "));
    // Shown at once, under its temporary id; the composer is empty again.
    ASSERT_TRUE(waitUntil([&] {
        return displayed(*screen, [](const Message& m) { return m.id.startsWith("temp_"); }).has_value();
    }));
    // No events are processed between the wait and this second look, so the entry just seen is
    // still there and can be read without another check.
    const Message shown = *displayed(*screen, [](const Message& m) { return m.id.startsWith("temp_"); });
    EXPECT_EQ(shown.content.value_or(QString()), QStringLiteral("Hello there"));
    EXPECT_EQ(shown.status, QStringLiteral("sending"));
    EXPECT_EQ(shown.senderId, meId());
    EXPECT_TRUE(draftOf(*screen).isEmpty());

    ASSERT_TRUE(waitUntil([&] {
        const QList<Message> rows = storedMessages(chatId);
        return rows.size() == 1 && rows.first().status == QLatin1String("sent");
    }));
    const Message stored = storedMessages(chatId).first();
    EXPECT_EQ(stored.content.value_or(QString()), QStringLiteral("Hello there"));
    EXPECT_TRUE(Uuid::isVersion4(stored.id));
    const QJsonArray remote = backendMessages(chatId);
    ASSERT_EQ(remote.size(), 1);
    // The backend has to hold the message under the id of the local row, or a later status could
    // not be matched to it.
    EXPECT_EQ(remote.first().toObject().value(QStringLiteral("id")).toString(), stored.id);

    // One row with the stored id means that the pending entry was replaced. If it were kept next
    // to the stored row, the list would show the text twice and the size would be 2.
    ASSERT_TRUE(waitUntil([&] {
        return screen->displayedMessages().size() == 1 && screen->displayedMessages().first().id == stored.id;
    }));
    // The list of pending messages lives outside the screen, in the root scope, so it is checked
    // on its own: an entry left there would come up again in the next screen of this conversation.
    const auto pending = watchUnifiedPendingMessages(ProviderScope::root());
    ASSERT_TRUE(waitUntil([&] { return pending->state().isEmpty(); }));
    const std::optional<Chat> row = chat(chatId);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->lastMessageText.value_or(QString()), QStringLiteral("Hello there"));
}

TEST_F(ChatScreenSteps, BlankTextSendsNothingAndStaysInTheComposer)
{
    const QString chatId = directChat();
    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    QTextCursor(screen->composer()->findChild<QPlainTextEdit*>()->document()).insertText(QStringLiteral("   \n  "));
    auto* field = screen->composer()->findChild<QPlainTextEdit*>();
    // Sends with Ctrl+Return instead of the button that typeAndSend presses, so the check for
    // blank text has to hold for the keyboard as well.
    QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    // The draft is compared with its blanks and line break in place: a refused send must neither
    // clear nor trim what the user typed.
    EXPECT_EQ(draftOf(*screen), QStringLiteral("   \n  "));
    EXPECT_TRUE(screen->displayedMessages().isEmpty());
    EXPECT_TRUE(storedMessages(chatId).isEmpty());
}

TEST_F(ChatScreenSteps, FirstTextToAContactCreatesTheConversationBehindADialog)
{
    auto screen = open({QStringLiteral("Peer Person"), std::nullopt, peerId()});
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    ASSERT_FALSE(screen->currentChatId().has_value());
    bool dialogSeen = false;
    // The dialog may be up only for a moment, between two looks of a wait. It is therefore looked
    // for at each focus change and once more straight after the press, and one sighting is enough.
    QObject::connect(qApp, &QApplication::focusChanged, screen.get(), [&] {
        if (screen->findChild<QDialog*>(QStringLiteral("chatCreationDialog")))
            dialogSeen = true;
    });
    typeAndSend(*screen, QStringLiteral("first words"));
    dialogSeen = dialogSeen || screen->findChild<QDialog*>(QStringLiteral("chatCreationDialog")) != nullptr;
    ASSERT_TRUE(waitUntil([&] { return screen->currentChatId().has_value(); }));
    const QString chatId = *screen->currentChatId();
    EXPECT_TRUE(dialogSeen);
    EXPECT_EQ(ActiveChatManager::instance().activeChatId(), chatId);
    EXPECT_EQ(screen->composer()->key(), QStringLiteral("message_input_") + chatId);
    ASSERT_TRUE(waitUntil([&] {
        const QList<Message> rows = storedMessages(chatId);
        return rows.size() == 1 && rows.first().status == QLatin1String("sent");
    }));
    EXPECT_EQ(storedMessages(chatId).first().content.value_or(QString()), QStringLiteral("first words"));
    // Temporary ids belong to the pending list. A row stored under one would have an id that is
    // not a version 4 UUID, unlike the messages that are sent.
    EXPECT_FALSE(anyTemporary(storedMessages(chatId)));
    ASSERT_TRUE(waitUntil([&] {
        // The dialog may be deleted or only hidden when it ends, so both count as gone.
        auto* dialog = screen->findChild<QDialog*>(QStringLiteral("chatCreationDialog"));
        return !dialog || !dialog->isVisible();
    }));
    EXPECT_TRUE(draftOf(*screen).isEmpty());
}

TEST_F(ChatScreenSteps, FailedConversationCreationKeepsTheTypedText)
{
    // A store that does not know who is signed in cannot make the conversation.
    runTask(database->customStatement(QStringLiteral("UPDATE users SET is_current_user = 0")));
    auto screen = open({QStringLiteral("Peer Person"), std::nullopt, peerId()});
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    typeAndSend(*screen, QStringLiteral("keep me"));
    auto* snack = screen->findChild<QLabel*>(QStringLiteral("chatSnackBar"));
    ASSERT_NE(snack, nullptr);
    // Only the beginning is compared, as the reason that follows comes from the failure. The words
    // are still in the composer and no entry is in the list, so the user can simply press send
    // again.
    ASSERT_TRUE(waitUntil([&] { return snack->isVisible() && snack->text().startsWith("❌ Failed to create chat: "); }));
    EXPECT_EQ(draftOf(*screen), QStringLiteral("keep me"));
    EXPECT_FALSE(screen->currentChatId().has_value());
    EXPECT_TRUE(screen->displayedMessages().isEmpty());
    auto* dialog = screen->findChild<QDialog*>(QStringLiteral("chatCreationDialog"));
    EXPECT_TRUE(!dialog || !dialog->isVisible());
}

// A first message to a contact while the window narrows across 600 px: the
// two panes give way to the list, and the conversation screen goes while the
// conversation is being made (another connection holds the store's write
// lock meanwhile). The conversation made is handed to the waiting send,
// which reaches the store and the backend. When it cannot be made, the
// attachment's entry stays failed where the contact's screen shows it, and
// its send again makes the conversation and goes.
TEST_F(ChatScreenSteps, AFirstSendWhoseScreenGoesWhileTheConversationIsMadeIsNotLost)
{
    // The text and the image take different ways: a text is typed and sent from the composer,
    // while an image is sent from its preview. Only the image is tried with a creation that fails,
    // because its entry is the one that has to survive for a later resend.
    enum class Kind { text, image };
    const struct {
        const char* name;
        Kind kind;
        bool creationFails;
    } cases[] = {
        {"text", Kind::text, false},
        {"image", Kind::image, false},
        {"image whose conversation cannot be made", Kind::image, true},
    };
    QTemporaryDir files;
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const QString path = files.filePath(QStringLiteral("first.png"));
    ASSERT_TRUE(picture.save(path));
    const QString text = QStringLiteral("sent while the window narrows");
    LogCapture log;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a contact without a conversation. One left by the case before would be
        // found at opening, and the send would then have nothing to create.
        runTask(database->customStatement(QStringLiteral("DELETE FROM messages")));
        runTask(database->customStatement(QStringLiteral("DELETE FROM chats")));
        auto home = std::make_unique<MainScreen>();
        home->resize(1000, 700);
        home->show();
        QApplication::processEvents();
        ASSERT_TRUE(home->isShowingDesktopLayout());
        // The empty conversation id opens the contact alone, as for a new chat. The pointer is
        // null when the pane shows something other than a chat screen, so callers check it.
        const auto openContact = [&]() -> ChatScreen* {
            home->desktopLayout()->_onChatSelected(QString(), QStringLiteral("Peer Person"), peerId());
            return qobject_cast<ChatScreen*>(home->desktopLayout()->currentChatScreen());
        };
        QPointer<ChatScreen> screen = openContact();
        ASSERT_NE(screen, nullptr);
        ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
        ASSERT_FALSE(screen->currentChatId().has_value());
        ImagePreviewScreen* preview = nullptr;
        // The preview is opened and its picture loaded before the lock is taken below, so the
        // click on send is all that is left to do while the store cannot be written.
        if (c.kind == Kind::image) {
            MessageInput::handleSharedImage(path);
            ASSERT_TRUE(waitUntil([&] { return (preview = home->findChild<ImagePreviewScreen*>()) != nullptr; }));
            ASSERT_TRUE(waitUntil([&] { return preview->imageView()->hasImage(); }));
        }

        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(database->filePath().toUtf8().constData(), &other), SQLITE_OK);
        // BEGIN IMMEDIATE takes SQLite's write lock at once without writing anything. Writes of
        // the app's own connection have to wait until the ROLLBACK, which keeps the creation under
        // way for as long as the test needs.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        if (c.kind == Kind::text)
            typeAndSend(*screen, text);
        else
            preview->findChild<QPushButton*>(QStringLiteral("preview_send"))->click();
        // 1000 is above the 600 px limit and 500 below it, so this resize swaps the two panes for
        // the list and takes the conversation screen away.
        home->resize(500, 700);
        QApplication::processEvents();
        ASSERT_FALSE(home->isShowingDesktopLayout());
        // The screen has to be gone before the lock is released. Otherwise the creation could end
        // while the screen is still there, and the case would pass without testing anything.
        ASSERT_TRUE(waitUntil([&] { return screen.isNull(); }));

        std::optional<QString> failedId;
        if (c.creationFails) {
            // The user opens the contact again; the conversation gives up
            // meanwhile, and its entry shows failed.
            home->resize(1000, 700);
            QApplication::processEvents();
            ASSERT_TRUE(home->isShowingDesktopLayout());
            screen = openContact();
            ASSERT_NE(screen, nullptr);
            const auto failed = [&] {
                return displayed(*screen, [](const Message& m) { return m.status == QLatin1String("failed"); });
            };
            // The lock is still held, so the entry fails only when the store stops waiting for it.
            // That takes longer than an ordinary step, hence the limit of 60 seconds.
            ASSERT_TRUE(waitUntil([&] { return failed().has_value(); }, std::chrono::seconds(60)));
            failedId = failed()->id;
            // The lock goes before the resend, because a second attempt would otherwise run into
            // the same wait and fail again.
            ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(other);
            ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
            emit screen->messageList()->resendRequested(*failed());
        } else {
            ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(other);
        }

        std::optional<Chat> made;
        ASSERT_TRUE(waitUntil([&] { return (made = runTask(database->getDirectChatWithUser(peerId()))).has_value(); },
                              std::chrono::seconds(30)));
        // Looks through the stored rows by what the user sent: a text by its words, an image by
        // the path of its file. The id cannot be used, since a text is stored under another id
        // than its pending entry had.
        const auto sent = [&]() -> std::optional<Message> {
            for (const Message& row : storedMessages(made->id))
                if (c.kind == Kind::text ? row.content == text : row.mediaPath == path)
                    return row;
            return std::nullopt;
        };
        ASSERT_TRUE(waitUntil([&] { return sent().has_value(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(Uuid::isVersion4(sent()->id));
        if (failedId) {
            // An attachment keeps its id through failure and resend. A new id here would mean that
            // a second message was made and the failed entry left behind.
            EXPECT_EQ(sent()->id, *failedId);
        }
        if (c.kind == Kind::text) {
            // The stored row alone does not show which way it went. This line shows that the send
            // was finished by the part that goes on without its screen.
            EXPECT_TRUE(log.contains(QStringLiteral("📤 ChatScreen: Screen closed while the chat was created - sending anyway")));
            ASSERT_TRUE(waitUntil([&] { return sent()->status == QLatin1String("sent"); }));
            EXPECT_EQ(backendMessages(made->id).size(), 1);
        }
        ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }, std::chrono::seconds(30)));
        // The window goes before the next case deletes the conversations, so no screen of this
        // case reacts to that.
        home.reset();
    }
}

TEST_F(ChatScreenSteps, FailedSendShowsFailedAndItsResendGoesUnderARealId)
{
    const QString chatId = directChat();
    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    *engineSignedIn = false; // the engine answers false: nothing stored
    typeAndSend(*screen, QStringLiteral("retry me"));
    // Asked again on each look, because the entry first shows as "sending" and turns to "failed"
    // only when the engine has answered.
    const auto failed = [&] {
        return displayed(*screen, [](const Message& m) { return m.status == QLatin1String("failed"); });
    };
    ASSERT_TRUE(waitUntil([&] { return failed().has_value(); }));
    const Message entry = *failed();
    // With the engine signed out nothing is stored, so the entry lives in the pending list alone
    // and still has its temporary id.
    EXPECT_TRUE(entry.id.startsWith("temp_"));
    EXPECT_EQ(entry.failureReason.value_or(QString()), QStringLiteral("Failed to send"));
    EXPECT_TRUE(storedMessages(chatId).isEmpty());

    *engineSignedIn = true;
    // Emits the signal of the message list with the failed entry, which is what its resend control
    // would do. The screen gets a copy from before the engine was signed in again.
    emit screen->messageList()->resendRequested(entry);
    ASSERT_TRUE(waitUntil([&] {
        const QList<Message> rows = storedMessages(chatId);
        return rows.size() == 1 && rows.first().status == QLatin1String("sent");
    }));
    const Message stored = storedMessages(chatId).first();
    // The resend may not use the temporary id. The row gets a version 4 UUID, and the backend has
    // to hold the message under that same one.
    EXPECT_TRUE(Uuid::isVersion4(stored.id));
    EXPECT_EQ(stored.content.value_or(QString()), QStringLiteral("retry me"));
    const QJsonArray remote = backendMessages(chatId);
    ASSERT_EQ(remote.size(), 1);
    EXPECT_EQ(remote.first().toObject().value(QStringLiteral("id")).toString(), stored.id);
    ASSERT_TRUE(waitUntil([&] {
        // Size 1 without a temporary id means that the failed entry has given way to the stored
        // row, and that the resend did not leave both in the list.
        return screen->displayedMessages().size() == 1 && !anyTemporary(screen->displayedMessages());
    }));
}

// Clearing deletes a file only if two things hold: it lies in one of the app's own media folders,
// and the row naming it is the user's own. Each of the two files that stay breaks one of these
// conditions.
TEST_F(ChatScreenSteps, ClearChatEmptiesTheConversationAndKeepsItInTheList)
{
    const QString chatId = directChat();
    const QString ownedFolder = AppFolders::subfolder(OwnedFiles::mediaFolderNames().first());
    QDir().mkpath(ownedFolder);
    const QString ownedFile = QDir(ownedFolder).filePath(QStringLiteral("picture.jpg"));
    QTemporaryDir elsewhere;
    const QString pickedFile = elsewhere.filePath(QStringLiteral("mine.jpg"));
    // A peer's row may name any path, one of our own folders' included.
    const QString namedByPeer = QDir(ownedFolder).filePath(QStringLiteral("named_by_peer.jpg"));
    for (const QString& path : {ownedFile, pickedFile, namedByPeer}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("jpeg");
    }
    store(chatId, peerId(), QStringLiteral("one"), QStringLiteral("read"), 5);
    store(chatId, meId(), QString(), QStringLiteral("sent"), 4, ownedFile);
    store(chatId, meId(), QString(), QStringLiteral("sent"), 3, pickedFile);
    store(chatId, peerId(), QString(), QStringLiteral("read"), 2, namedByPeer);
    // Gives the list entry a last message, so that the placeholder text expected after the
    // clearing is a change and not what a new conversation shows anyway.
    runTask(database->updateChatLastMessage(chatId, std::nullopt, QStringLiteral("one"), peerId(), DateTime::nowUtc()));

    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    ASSERT_TRUE(waitUntil([&] { return screen->displayedMessages().size() == 4; }));
    // Triggering the action only asks; nothing is deleted until the button in the box is pressed.
    // The box is then looked for in a wait, as it may come up a little later.
    screen->findChild<QAction*>(QStringLiteral("clearChatAction"))->trigger();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (box = screen->findChild<QMessageBox*>(QStringLiteral("clearChatConfirmation"))); }));
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("The chat will remain in your chat list.")));
    box->findChild<QPushButton*>(QStringLiteral("confirmClearChat"))->click();

    ASSERT_TRUE(waitUntil([&] { return storedMessages(chatId).isEmpty(); }));
    ASSERT_TRUE(waitUntil([&] { return screen->displayedMessages().isEmpty(); }));
    const std::optional<Chat> row = chat(chatId);
    ASSERT_TRUE(row); // still listed
    // The preview text becomes a placeholder and the id of the last message is emptied, because
    // the message it named no longer exists.
    EXPECT_EQ(row->lastMessageText.value_or(QString()), QStringLiteral("No messages yet"));
    EXPECT_FALSE(row->lastMessageId.has_value());
    EXPECT_FALSE(QFile::exists(ownedFile));
    EXPECT_TRUE(QFile::exists(pickedFile)); // a file picked from elsewhere is never deleted
    EXPECT_TRUE(QFile::exists(namedByPeer)); // nor one a peer's row names
    auto* snack = screen->findChild<QLabel*>(QStringLiteral("chatSnackBar"));
    ASSERT_TRUE(waitUntil([&] { return snack->text() == QStringLiteral("✅ Chat cleared successfully"); }));
}

// Saves a picture of the page in each theme to the artifacts folder for people to look at. The
// checks cover the number of rows and the saving, not the look of the page.
TEST_F(ChatScreenSteps, ConversationPageInLightAndDark)
{
    const QString chatId = directChat();
    // 60 * 26 minutes is 26 hours and 60 * 25 is 25 hours, so the first two messages fall on an
    // earlier day than the last two, which are minutes old. The page thus shows a conversation
    // across days.
    store(chatId, peerId(), QStringLiteral("Hey! Are we still on for tonight?"), QStringLiteral("read"), 60 * 26);
    store(chatId, meId(), QStringLiteral("Yes, 7 pm at the usual place."), QStringLiteral("read"), 60 * 25);
    store(chatId, peerId(), QStringLiteral("Great, see you there 👋"), QStringLiteral("read"), 3);
    store(chatId, meId(), QStringLiteral("On my way"), QStringLiteral("delivered"), 1);
    for (const bool dark : {false, true}) {
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
        ASSERT_TRUE(waitUntil([&] { return screen->displayedMessages().size() == 4; }));
        // The light picture has a draft and the dark one an empty composer, so both states of the
        // composer are drawn once.
        QTextCursor(screen->composer()->findChild<QPlainTextEdit*>()->document())
            .insertText(dark ? QString() : QStringLiteral("Typing a reply…"));
        QApplication::processEvents();
        const QString path = artifactsDir() + (dark ? "/chat_screen_dark.png" : "/chat_screen_light.png");
        EXPECT_TRUE(screen->grab().save(path));
        // The draft belongs to the conversation and not to the screen, so text left here would be
        // in the composer of the next screen.
        screen->composer()->findChild<QPlainTextEdit*>()->clear();
        close(screen);
    }
    // The theme holds for the whole process, so the light one is put back for the tests that
    // follow.
    AppTheme::apply(AppTheme::lightTheme());
}

TEST_F(ChatScreenSteps, ResumeSetsTheMarkerAgainAndAPauseKeepsIt)
{
    const QString chatId = directChat();
    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    // The pause is made in two ways: here by calling the handler, and below by minimizing the
    // window, which also tests that the window's state reaches the handler.
    screen->didChangeAppLifecycleState(QStringLiteral("paused"));
    EXPECT_EQ(ActiveChatManager::instance().activeChatId(), chatId);
    ActiveChatManager::instance().setActiveChatId(std::nullopt); // as after another window's screen closed
    LogCapture log;
    screen->showMinimized();
    EXPECT_TRUE(waitUntil([&] { return log.contains(QStringLiteral(
        "📱 App state changed to paused (keeping active chat ID for proper unread tracking)")); }));
    // The mark was emptied by hand above. It is still empty after the pause, so pausing neither
    // clears a mark nor sets one; setting it again is left to the return.
    EXPECT_FALSE(ActiveChatManager::instance().activeChatId().has_value());
    screen->showNormal();
    ASSERT_TRUE(waitUntil([&] { return ActiveChatManager::instance().activeChatId() == chatId; }));
    EXPECT_TRUE(screen->isDownloadRefreshRunning());
}

TEST_F(ChatScreenSteps, AVanishedAttachmentSendsNothingAndSaysSo)
{
    const QString chatId = directChat();
    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    QTemporaryDir dir;
    LogCapture log;
    // The file is never made, so the path has the form of a shared picture but leads to nothing
    // that can be read.
    const QString vanished = dir.filePath(QStringLiteral("vanished.jpg"));
    MessageInput::handleSharedImage(vanished);
    auto* snack = screen->findChild<ChatSnackBar*>();
    ASSERT_NE(snack, nullptr);
    ASSERT_TRUE(waitUntil([&] { return snack->isVisible(); }));
    // The user is told the share failed; the log names the file and why.
    EXPECT_EQ(snack->text(), QStringLiteral("Failed to process shared image. Please try again."));
    // The user's message leaves the path out, and the log line has to carry it. Both are checked,
    // because the short text alone would not say which file was meant.
    EXPECT_TRUE(log.contains(QStringLiteral("❌ Error handling shared image: the file cannot be read: ") + vanished));
    EXPECT_EQ(screen->findChild<ImagePreviewScreen*>(), nullptr);
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    EXPECT_TRUE(storedMessages(chatId).isEmpty());
}

TEST_F(ChatScreenSteps, ASharedImageOpensItsPreviewAndSendHandsItToTheEngine)
{
    const QString chatId = directChat();
    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    QTemporaryDir dir;
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const QString path = dir.filePath(QStringLiteral("shared.png"));
    ASSERT_TRUE(picture.save(path));
    MessageInput::handleSharedImage(path);
    ImagePreviewScreen* preview = nullptr;
    // The preview is looked for from the window and not from the screen, since it need not be a
    // child of the chat screen itself.
    ASSERT_TRUE(waitUntil([&] { return (preview = screen->window()->findChild<ImagePreviewScreen*>()) != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return preview->imageView()->hasImage(); }));
    auto* send = preview->findChild<QPushButton*>(QStringLiteral("preview_send"));
    ASSERT_NE(send, nullptr);
    send->click();
    const auto image = [&] {
        return displayed(*screen, [](const Message& m) { return m.type == QLatin1String("image"); });
    };
    ASSERT_TRUE(waitUntil([&] { return image().has_value(); }));
    // An attachment is shown under its final id from the start, unlike a text, which begins with a
    // temporary one.
    EXPECT_TRUE(Uuid::isVersion4(image()->id));
    // The picture lies outside the app's temporary folder, so the message names the user's own
    // file and no copy takes its place.
    EXPECT_EQ(image()->mediaPath.value_or(QString()), path);
}

TEST_F(ChatScreenSteps, ResumeChecksRecentOwnStatusesAgainstTheBackend)
{
    const QString chatId = directChat();
    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    typeAndSend(*screen, QStringLiteral("status please"));
    ASSERT_TRUE(waitUntil([&] {
        const QList<Message> rows = storedMessages(chatId);
        return rows.size() == 1 && rows.first().status == QLatin1String("sent");
    }));
    const QString id = storedMessages(chatId).first().id;
    // Waits until the send has ended completely. A late step of it could otherwise write "sent"
    // over the status set below, and the test would pass without the check on return having done
    // anything.
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    // The store fell behind the backend, as after a lost answer.
    runTask(database->customStatement(QStringLiteral("UPDATE messages SET status = 'sending' WHERE id = ?"),
                                      {SqlValue(id)}));
    LogCapture log;
    screen->didChangeAppLifecycleState(QStringLiteral("resumed"));
    // One own recent message is in the store, so the check has to report exactly 1. The status
    // then turns back to "sent", which is what the backend has for it.
    EXPECT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("🔍 IMMEDIATE SYNC: Checking 1 recent messages")); }));
    EXPECT_TRUE(waitUntil([&] { return statusOf(id) == QLatin1String("sent"); }));
    EXPECT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
}

// The first screen's draft belongs to a conversation and the second's to a contact without one.
// Neither may show up in the other, while a third screen of the first conversation has to show the
// same words.
TEST_F(ChatScreenSteps, DraftsStayWithTheirConversation)
{
    const QString chatId = directChat();
    auto first = open({QStringLiteral("Peer Person"), chatId, peerId()});
    auto second = open({QStringLiteral("Someone New"), std::nullopt, Uuid::generateV4()});
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    QTextCursor(first->composer()->findChild<QPlainTextEdit*>()->document()).insertText(QStringLiteral("for the peer"));
    EXPECT_TRUE(draftOf(*second).isEmpty());
    QTextCursor(second->composer()->findChild<QPlainTextEdit*>()->document()).insertText(QStringLiteral("hello new"));
    EXPECT_EQ(draftOf(*first), QStringLiteral("for the peer"));
    // Another screen of the same conversation shows the same draft.
    auto again = open({QStringLiteral("Peer Person"), chatId, peerId()});
    EXPECT_EQ(draftOf(*again), QStringLiteral("for the peer"));
}

TEST_F(ChatScreenSteps, ClosingWhileASendIsOnItsWayLosesNothing)
{
    const QString chatId = directChat();
    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    typeAndSend(*screen, QStringLiteral("sent while leaving"));
    // Closes straight after the press, with no wait between, so that the send is still under way.
    // The store and the message service belong to the fixture and stay, and the row and the
    // backend are checked without a screen.
    close(screen);
    EXPECT_FALSE(ActiveChatManager::instance().activeChatId().has_value());
    ASSERT_TRUE(waitUntil([&] {
        const QList<Message> rows = storedMessages(chatId);
        return rows.size() == 1 && rows.first().status == QLatin1String("sent");
    }));
    EXPECT_EQ(backendMessages(chatId).size(), 1);
}

namespace {

// The video tools and silent video playback for one test, taken away again
// after it.
struct VideoToolsHere {
    // Declared before the screen in the tests that use it, so that it goes after it: a screen
    // closing late would otherwise find the tools already gone. The destructor removes what is
    // registered and does not bring back anything provided earlier.
    explicit VideoToolsHere(std::shared_ptr<yorv::platform::VideoTools> tools =
                                std::make_shared<yorv::plugins::FfmpegVideoTools>())
    {
        auto& registry = yorv::platform::PlatformRegistry::instance();
        registry.provide<yorv::platform::VideoTools>(std::move(tools));
        registry.provide<yorv::platform::VideoPlayback>(std::make_shared<yorv::plugins::MpvVideoPlayback>("null"));
    }
    ~VideoToolsHere()
    {
        auto& registry = yorv::platform::PlatformRegistry::instance();
        registry.remove<yorv::platform::VideoTools>();
        registry.remove<yorv::platform::VideoPlayback>();
    }
};

// Waits up to 60 seconds, because a compression may come before the preview. The result of the
// wait is not looked at: on a timeout the pointer is still null, so the caller has to check it
// before use.
VideoPreviewScreen* waitForVideoPreview(QWidget& screen)
{
    VideoPreviewScreen* preview = nullptr;
    waitUntil([&] { return (preview = screen.window()->findChild<VideoPreviewScreen*>()) != nullptr; }, std::chrono::seconds(60));
    return preview;
}

} // namespace

TEST_F(ChatScreenSteps, ALargeSharedVideoIsCompressedPreviewedAndSentWithItsThumbnail)
{
    // The compression is held at its gate, so its wait is up while the test
    // looks, however fast the machine compresses.
    const auto gated = std::make_shared<yorv::test::GatedVideoTools>();
    gated->open();
    gated->holdCompressions();
    const VideoToolsHere tools(gated);
    const QString chatId = directChat();
    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("holiday.mp4"));
    yorv::test::VideoFixture fixture;
    fixture.seconds = 14.0; // above 1 MB at the fixture's rate
    yorv::test::writeTestVideo(path, fixture);
    // 1048576 bytes is 1 MB, the size above which this test expects a compression. It is checked
    // here so that a change of the fixture's rate fails at this line, and not later as a wait that
    // never shows.
    ASSERT_GT(QFileInfo(path).size(), 1048576);

    MessageInput::handleSharedVideo(path);
    // One compression waiting at the gate means that the work has begun and cannot end yet. The
    // dialog has to be up by now, and no preview may be.
    ASSERT_TRUE(waitUntil([&] { return gated->compressionsWaiting() == 1; }, std::chrono::seconds(60)));
    auto* wait = screen->window()->findChild<QDialog*>(QStringLiteral("video_compression_dialog"));
    ASSERT_NE(wait, nullptr);
    EXPECT_TRUE(wait->isVisible());
    EXPECT_TRUE(wait->isModal());
    EXPECT_EQ(screen->window()->findChild<VideoPreviewScreen*>(), nullptr) << "no preview before the compression ends";
    gated->releaseCompressions();
    VideoPreviewScreen* preview = waitForVideoPreview(*screen);
    ASSERT_NE(preview, nullptr);
    auto* sizes = preview->findChild<QLabel*>(QStringLiteral("video_preview_sizes"));
    ASSERT_NE(sizes, nullptr);
    // Only the words around the figure are compared, as the percentage depends on how far the
    // encoder gets.
    EXPECT_TRUE(sizes->text().contains(QStringLiteral("% smaller)"))) << sizes->text().toStdString();
    ASSERT_TRUE(waitUntil([&] { return preview->isInitialized(); }, std::chrono::seconds(30)));
    // The length is that of the fixture: 14.0 seconds is written as "00:00:14". It is read after
    // the preview has been initialized, when the player knows the video.
    EXPECT_EQ(preview->findChild<QLabel*>(QStringLiteral("video_preview_duration"))->text(), QStringLiteral("00:00:14"));
    for (const bool dark : {false, true}) {
        AppTheme::apply(AppTheme::themeFor(dark ? Brightness::Dark : Brightness::Light));
        preview->resize(480, 720);
        QApplication::processEvents();
        EXPECT_TRUE(preview->grab().save(QDir(artifactsDir()).filePath(
            dark ? QStringLiteral("video_preview_dark.png") : QStringLiteral("video_preview_light.png"))));
    }
    AppTheme::apply(AppTheme::lightTheme());

    preview->findChild<QPushButton*>(QStringLiteral("preview_send"))->click();
    // Asks for a row that has its thumbnail path already, so that the wait does not end on a video
    // row without one and the path can be read below without a check.
    const auto video = [&]() -> std::optional<Message> {
        for (const Message& m : storedMessages(chatId))
            if (m.type == QLatin1String("video") && m.videoThumbnailPath)
                return m;
        return std::nullopt;
    };
    ASSERT_TRUE(waitUntil([&] { return video().has_value(); }, std::chrono::seconds(30)));
    const Message sent = *video();
    EXPECT_NE(sent.mediaPath.value_or(QString()), path); // the compressed copy went
    EXPECT_TRUE(QFileInfo::exists(*sent.videoThumbnailPath));
    EXPECT_TRUE(sent.videoDimensions.value_or(QString()).contains(QStringLiteral("360")))
        << sent.videoDimensions.value_or(QString()).toStdString();
    // The rest of the send ends here, while the temporary folder and the video tools still exist;
    // both go when the test returns.
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }, std::chrono::seconds(30)));
}

TEST_F(ChatScreenSteps, AFileThatIsNotAVideoIsRefusedAtPicking)
{
    const VideoToolsHere tools;
    const QString chatId = directChat();
    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    QTemporaryDir dir;
    const QString notVideo = dir.filePath(QStringLiteral("clip.mp4"));
    QFile file(notVideo);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Two different refusals are tried: 4096 equal bytes that are no media file at all in spite of
    // the name, and a real sound file that has no picture. A check by name alone would let the
    // first through.
    file.write(QByteArray(4096, 'x'));
    file.close();
    const QString sound = dir.filePath(QStringLiteral("tone.m4a"));
    yorv::test::writeTestTone(sound, 1.0);
    for (const QString& path : {notVideo, sound}) {
        MessageInput::handleSharedVideo(path);
        QMessageBox* box = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            // The box for a refused attachment has the same object name whatever the reason, so
            // its title is what tells this refusal from one for size.
            box = screen->window()->findChild<QMessageBox*>(QStringLiteral("attachment_too_large"));
            return box && box->isVisible();
        }));
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Video Not Supported"));
        EXPECT_TRUE(box->text().contains(QFileInfo(path).fileName()));
        box->close();
        // The first box has to be gone before the second file is tried, or the next look-up would
        // find the old box with the wrong file name.
        ASSERT_TRUE(waitUntil([&] { return screen->window()->findChild<QMessageBox*>() == nullptr; }));
        EXPECT_EQ(screen->window()->findChild<VideoPreviewScreen*>(), nullptr);
    }
    EXPECT_TRUE(storedMessages(chatId).isEmpty());
}

// Focus away from the conversation for more than two whole seconds: on its
// return the subscription is refreshed and the recent statuses checked, once;
// 2.9 s away counts as 2 and changes nothing.
TEST_F(ChatScreenSteps, ReturningAfterThreeSecondsSyncsOnceAndAfterLessNothing)
{
    // Put in place before the screen opens, so that the time away is measured by this clock. It
    // moves only when the test advances it, which makes 2.9 seconds exact however slow the machine
    // is.
    const auto clock = yorv::test::ManualClock::install();
    const QString chatId = directChat();
    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    QWidget elsewhere;
    auto* otherField = new QLineEdit(&elsewhere);
    otherField->setAccessibleName(QStringLiteral("Elsewhere"));
    elsewhere.show();
    auto* field = screen->composer()->findChild<QPlainTextEdit*>();
    ASSERT_NE(field, nullptr);
    // Activates the window first and then sets the focus, because a widget in an inactive window
    // does not become the application's focus widget. It waits for that, as the window system may
    // answer later.
    const auto focusOn = [](QWidget* window, QWidget* widget) {
        window->activateWindow();
        widget->setFocus(Qt::OtherFocusReason);
        return waitUntil([widget] { return QApplication::focusWidget() == widget; });
    };
    ASSERT_TRUE(focusOn(screen.get(), field));

    // Starts after the screen has had its first focus, so that whatever was logged at opening is
    // not in the counts below.
    LogCapture log;
    const QString refreshed = QStringLiteral("⚡ QUICK REFRESH: Refreshing subscription for immediate status sync");
    const struct {
        std::chrono::milliseconds away;
        // The time away is cut to whole seconds and has to be more than 2: 2900 ms counts as 2 and
        // gives no sync, 3000 ms counts as 3 and gives one. The expected total is therefore 0
        // after the first round and 1 after the second.
        int syncs;
    } cases[] = {{2900ms, 0}, {3000ms, 1}};
    int expected = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(focusOn(&elsewhere, otherField));
        EXPECT_TRUE(log.contains(QStringLiteral("📵 FOCUS LOST: Tracking time for potential status sync")));
        clock->advance(c.away);
        ASSERT_TRUE(focusOn(screen.get(), field));
        expected += c.syncs;
        // The running tasks are waited for first. In the round that expects no sync the count of 0
        // is right from the start, so without this a late refresh would go unseen.
        ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
        ASSERT_TRUE(waitUntil([&] { return log.countStarting(refreshed) == expected; })) << c.away.count();
        EXPECT_EQ(log.countStarting(QStringLiteral("🎯 FOCUS RESTORED: Was away for 3s - syncing status")), expected);
    }
    // The refresh is followed by the check of the recent statuses.
    EXPECT_TRUE(waitUntil([&] {
        return log.countStarting(QStringLiteral("🔄 IMMEDIATE SYNC: Syncing status for recent messages")) >= 1;
    }));
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    EXPECT_EQ(log.countStarting(QStringLiteral("🎯 FOCUS RESTORED")), 1);
    EXPECT_EQ(log.countStarting(refreshed), 1);
}

// The refresh timer re-reads the conversation every 500 ms; from its 20th
// tick on it stops once no download is active, keeps going while one is,
// and a closed screen leaves no timer behind.
TEST_F(ChatScreenSteps, DownloadRefreshStopsFromTheTwentiethTickAndWithTheScreen)
{
    // The refresh timer has to be made on this clock, so the clock is installed before the screen
    // opens. The ticks then come from advance and not from real time.
    const auto clock = yorv::test::ManualClock::install();
    const QString chatId = directChat();
    LogCapture log;
    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    ASSERT_TRUE(waitUntil([&] { return screen->isDownloadRefreshRunning(); }));
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    const QString tick = QStringLiteral("🔄 DOWNLOAD PROGRESS: Refreshing stream (tick ");
    // 19 * 500 ms is 9.5 seconds and gives ticks 1 to 19. No download is active at all, yet the
    // timer has to keep running, because it does not stop before tick 20.
    clock->advance(19 * 500ms);
    EXPECT_EQ(log.countStarting(tick), 19);
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    EXPECT_TRUE(screen->isDownloadRefreshRunning());
    // This is tick 20, at 10 seconds. Whether a download is active is asked of the store, so the
    // stop comes a little later and is waited for.
    clock->advance(500ms);
    ASSERT_TRUE(waitUntil([&] { return !screen->isDownloadRefreshRunning(); }));
    EXPECT_TRUE(log.contains(QStringLiteral("✅ DOWNLOAD PROGRESS: All downloads complete, stopping timer after 20 ticks")));
    // A timer still running would tick 10 more times in these 5 seconds; the count staying at 20
    // shows that it has stopped.
    clock->advance(5s);
    EXPECT_EQ(log.countStarting(tick), 20);

    // A download on its way keeps it going past the 20th tick, until it ends.
    const QString downloading = store(chatId, peerId(), QString(), QStringLiteral("delivered"));
    runTask(database->customStatement(QStringLiteral("UPDATE messages SET download_status = 'downloading' WHERE id = ?"),
                                      {SqlValue(downloading)}));
    // The return to the app starts the timer again. Its count begins anew, as the stop further
    // down reports 26 ticks and not 46.
    screen->didChangeAppLifecycleState(QStringLiteral("resumed"));
    ASSERT_TRUE(screen->isDownloadRefreshRunning());
    // Goes one tick at a time and lets the tick's work end before the next. A single jump of 25
    // ticks would leave the question to the store open while later ticks already run.
    for (int i = 0; i < 25; ++i) {
        clock->advance(500ms);
        ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    }
    EXPECT_TRUE(screen->isDownloadRefreshRunning());
    runTask(database->customStatement(QStringLiteral("UPDATE messages SET download_status = 'completed' WHERE id = ?"),
                                      {SqlValue(downloading)}));
    // Tick 26 after the restart, 25 from the loop and this one, is the first to find no active
    // download, and being past 20 it stops the timer at once.
    clock->advance(500ms);
    ASSERT_TRUE(waitUntil([&] { return !screen->isDownloadRefreshRunning(); }));
    EXPECT_TRUE(log.contains(QStringLiteral("✅ DOWNLOAD PROGRESS: All downloads complete, stopping timer after 26 ticks")));

    // Closing stops a running timer; no tick follows.
    screen->didChangeAppLifecycleState(QStringLiteral("resumed"));
    ASSERT_TRUE(screen->isDownloadRefreshRunning());
    EXPECT_GT(clock->activeTimers(), 0);
    const QString stopping = QStringLiteral("🛑 DOWNLOAD PROGRESS: Stopping refresh timer");
    const int ticksBefore = log.countStarting(tick);
    // The stop has been logged before in this test, so the count is taken now and has to grow by
    // exactly one on closing.
    const int stopsBefore = log.countStarting(stopping);
    close(screen);
    EXPECT_EQ(log.countStarting(stopping), stopsBefore + 1);
    clock->advance(10s);
    EXPECT_EQ(log.countStarting(tick), ticksBefore);
}

// Auto-play moves on only to a voice note whose file is here: a received note
// still downloading, whose path is still the remote address, ends the run
// (it used to be handed over, and showed "Decryption failed"), and so does
// one whose sender named a file of the user's own.
TEST_F(ChatScreenSteps, VoiceAutoPlayEndsAtANoteStillDownloading)
{
    QTemporaryDir files;
    const QString chatId = directChat();
    // The five notes are 5 to 1 minutes old and so follow each other in the order they are stored.
    // An empty path puts the file where a completed download leaves it, which is what makes a
    // received note playable here.
    const QString first = storeVoice(chatId, peerId(), QString(), 5, QStringLiteral("completed"));
    const QString downloading = storeVoice(chatId, peerId(),
                                           QStringLiteral("https://storage.example/encrypted_voice_messages/x.enc"), 4,
                                           QStringLiteral("downloading"));
    const QString later = storeVoice(chatId, peerId(), QString(), 3, QStringLiteral("completed"));
    // This note is marked completed and its file exists, so only its place, outside the app's own
    // folders, can be the reason for turning it down.
    const QString foreign = storeVoice(chatId, peerId(), files.filePath(QStringLiteral("mine.m4a")), 2,
                                       QStringLiteral("completed"));
    const QString last = storeVoice(chatId, peerId(), QString(), 1, QStringLiteral("completed"));
    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    ASSERT_TRUE(waitUntil([&] { return screen->displayedMessages().size() == 5; }));
    // The look-up tests the very next note and does not search on: after the first comes the one
    // still downloading, so the answer is empty, although a playable note follows. The starting
    // note need not be playable itself, which is why the downloading note leads to the next one.
    EXPECT_EQ(screen->_getNextVoiceMessage(first), std::nullopt);
    EXPECT_EQ(screen->_getNextVoiceMessage(downloading), later);
    EXPECT_EQ(screen->_getNextVoiceMessage(later), std::nullopt);
    EXPECT_EQ(screen->_getNextVoiceMessage(foreign), last);
    EXPECT_EQ(screen->_getNextVoiceMessage(last), std::nullopt);
    close(screen);
}

namespace {

// Answers the clearing of a conversation's notifications as told.
class ScriptedClearing : public NotificationService {
public:
    enum class Answer { cleared, nothingShown, fails };
    explicit ScriptedClearing(Answer answer) : m_answer(answer) {}
    QCoro::Task<bool> clearNotificationsForConversation(QString conversationId) override
    {
        // Noted before the answer is chosen, so a failing call is counted too and the test can
        // check that the screen asked exactly once in each case.
        asked.append(conversationId);
        // The function is a coroutine, so the exception does not leave the call itself. It is kept
        // in the task and comes up where the caller awaits it.
        if (m_answer == Answer::fails)
            throw std::runtime_error("the notification server went away");
        co_return m_answer == Answer::cleared;
    }
    QStringList asked;

private:
    Answer m_answer;
};

} // namespace

// Opening a conversation clears its notifications and says how that went.
TEST_F(ChatScreenSteps, OpeningClearsTheConversationsNotificationsAndSaysHowItWent)
{
    const QString chatId = directChat();
    // The second text is the line of another outcome. Checking that it is absent shows that one
    // outcome was reported and not two.
    struct Case {
        const char* name;
        ScriptedClearing::Answer answer;
        QString line;
        QString absent;
    };
    const Case cases[] = {
        {"cleared", ScriptedClearing::Answer::cleared, QStringLiteral("✅ Notifications cleared successfully"),
         QStringLiteral("📱 No active notifications to clear")},
        {"nothing shown", ScriptedClearing::Answer::nothingShown, QStringLiteral("📱 No active notifications to clear"),
         QStringLiteral("✅ Notifications cleared successfully")},
        {"failing", ScriptedClearing::Answer::fails,
         QStringLiteral("❌ Failed to clear notifications: the notification server went away"),
         QStringLiteral("✅ Notifications cleared successfully")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto notifications = std::make_shared<ScriptedClearing>(c.answer);
        // Has to be in place before the screen opens, because the clearing is part of the opening.
        NotificationService::setInstance(notifications);
        LogCapture log;
        auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
        // Waits for the line at the end of the opening. By then the clearing has been reported, so
        // a missing line is really missing and not just late. In the failing case it also shows
        // that the opening went on.
        ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("Chat screen initialization complete!")); }));
        EXPECT_TRUE(log.contains(QStringLiteral("🔔 Clearing notifications for chat: ") + chatId));
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_FALSE(log.contains(c.absent));
        EXPECT_EQ(notifications->asked, QStringList{chatId});
        // A failed clearing leaves the opening whole: the conversation is read.
        EXPECT_EQ(ActiveChatManager::instance().activeChatId(), chatId);
        close(screen);
        // Takes the scripted service away again, after the screen that uses it has closed, so that
        // no later test gets its answers.
        NotificationService::setInstance(nullptr);
    }
}

// Closing a screen clears the voice auto-play look-up it registered; one
// that closes after a newer screen opened (the other pane's next
// conversation) leaves the newer one's look-up in place.
TEST_F(ChatScreenSteps, ClosingClearsTheVoiceAutoPlayLookUpItRegistered)
{
    const QString chatId = directChat();
    VoiceMessageManager& voices = VoiceMessageManager::instance();
    {
        // The block ends this capture before the next begins. The line about the clearing is
        // logged here, and the second part has to show that it is absent while the older screen
        // closes.
        LogCapture log;
        auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
        EXPECT_TRUE(log.contains(QStringLiteral("🎵 CHAT SCREEN: Voice auto-play callback registered")));
        EXPECT_TRUE(voices.hasNextVoiceLookup());
        close(screen);
        EXPECT_TRUE(log.contains(QStringLiteral("🎵 Voice auto-play callback cleared")));
        EXPECT_FALSE(voices.hasNextVoiceLookup());
    }
    LogCapture log;
    auto older = open({QStringLiteral("Peer Person"), chatId, peerId()});
    auto newer = open({QStringLiteral("Group"), Uuid::generateV4(), std::nullopt});
    // The older screen's look-up has been replaced by the newer one's. Clearing it here would end
    // auto-play in the conversation still open, so the closing screen has to see that the
    // registered look-up is not its own.
    close(older);
    EXPECT_TRUE(log.contains(QStringLiteral("🎵 Voice auto-play callback kept for the newer chat screen")));
    EXPECT_FALSE(log.contains(QStringLiteral("🎵 Voice auto-play callback cleared")));
    EXPECT_TRUE(voices.hasNextVoiceLookup());
    close(newer);
    EXPECT_TRUE(log.contains(QStringLiteral("🎵 Voice auto-play callback cleared")));
    EXPECT_FALSE(voices.hasNextVoiceLookup());
}

// A retry of a failed voice note that does not go through says so in red.
// The chip after a failed note's time sends it as it stands: the engine is
// asked again, the row's upload is not reset first, and its outcome shows
// only in the row.
TEST_F(ChatScreenSteps, TheChipOfAFailedVoiceNoteSendsItAsItStands)
{
    LogCapture log;
    FailedNote note;
    ASSERT_NO_FATAL_FAILURE(openFailedNote(note));
    // Sends the action that belongs to the chip, with the row as the list shows it. The engine is
    // signed out, so its answer is no, and the wait below looks for the line that reports it.
    emit note.list->mediaActionRequested(note.row, QStringLiteral("resendVoice"));
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("❌ VOICE BUBBLE: Retry failed to initiate")); }));
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    const std::optional<Message> stored = runTask(database->getMessageById(note.id));
    ASSERT_TRUE(stored);
    // The engine turned the send down, and the stored upload status still reads "failed". A status
    // reset before the attempt would have to be set back by someone, and could leave the note
    // looking as if it were on its way.
    EXPECT_EQ(stored->uploadStatus.value_or(QString()), QStringLiteral("failed"));
    auto* snack = note.screen->findChild<ChatSnackBar*>();
    ASSERT_NE(snack, nullptr);
    // Visibility and text are checked together, because a hidden bar may still hold an old text
    // and a visible one may be showing something else.
    EXPECT_FALSE(snack->isVisible() && snack->text() == QStringLiteral("Failed to retry sending"));
    *engineSignedIn = true;
    close(note.screen);
}

// A retry from the red arrow that the engine turns down shows only in the
// row, which stays failed; the red notice is for a retry that could not be
// made at all.
TEST_F(ChatScreenSteps, AVoiceRetryTheEngineTurnsDownShowsInTheRowOnly)
{
    LogCapture log;
    FailedNote note;
    ASSERT_NO_FATAL_FAILURE(openFailedNote(note));
    // The red arrow's action has its own name, different from the chip's. With the engine signed
    // out both end in the same log line, and in both cases the red notice has to stay away.
    emit note.list->mediaActionRequested(note.row, QStringLiteral("retrySend"));
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("❌ VOICE BUBBLE: Retry failed to initiate")); }));
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    auto* snack = note.screen->findChild<ChatSnackBar*>();
    ASSERT_NE(snack, nullptr);
    EXPECT_FALSE(snack->isVisible() && snack->text() == QStringLiteral("Failed to retry sending"));
    const std::optional<Message> stored = runTask(database->getMessageById(note.id));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, QStringLiteral("failed"));
    *engineSignedIn = true;
    close(note.screen);
}

// SEND on a failed note twice before the first send has ended: the second
// click is ignored, the engine sends once; once it has ended, SEND works.
TEST_F(ChatScreenSteps, ASecondSendClickWhileTheFirstRunsIsIgnored)
{
    FailedNote note;
    ASSERT_NO_FATAL_FAILURE(openFailedNote(note));
    LogCapture log;
    // The engine writes this line when it is asked to send while signed out, so counting it counts
    // how often the engine was really reached.
    const QString engineRan = QStringLiteral("❌ Cannot send voice message: No authenticated user");
    emit note.list->mediaActionRequested(note.row, QStringLiteral("retrySend"));
    // Comes right after the first with no events processed between them, so the first send is
    // still running. The line about the ignored click is checked at once, which means the click is
    // refused without any waiting.
    emit note.list->mediaActionRequested(note.row, QStringLiteral("retrySend"));
    EXPECT_TRUE(log.contains(QStringLiteral("⏭️ RETRY: %1 is being sent again already").arg(note.id)));
    // Waits for the running tasks as well as for the engine's line. A third click made before the
    // first send has ended would be ignored like the second.
    ASSERT_TRUE(waitUntil([&] { return log.countStarting(engineRan) == 1 && ChatScreen::runningTasks() == 0; }));
    emit note.list->mediaActionRequested(note.row, QStringLiteral("retrySend"));
    ASSERT_TRUE(waitUntil([&] { return log.countStarting(engineRan) == 2; }));
    // One ignored click in the whole test: the third one got through, so the note was free again
    // after the first send had failed.
    EXPECT_EQ(log.countStarting(QStringLiteral("⏭️ RETRY: ")), 1);
    *engineSignedIn = true;
    close(note.screen);
}

// The re-encoded copy of a shared picture is ours: sent, it is kept with its
// message, out of the temporary folder; closed unsent, refused as too large,
// left by a screen that closed before its composer took it, or with no
// composer to go to, it goes.
TEST_F(ChatScreenSteps, ASharedPicturesCopyGoesUnlessItIsSent)
{
    const QString chatId = directChat();
    // Makes a picture in the app's temporary folder, named like a re-encoded copy. The extra zero
    // bytes only make the file larger, for the case that is refused by size.
    const auto copy = [](const QString& name, int extraBytes = 0) {
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        const QString path = QDir(yorv::platform::AppFolders::temporaryDir()).filePath(QStringLiteral("compressed_") + name);
        EXPECT_TRUE(picture.save(path, "JPG"));
        if (extraBytes > 0) {
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::Append));
            file.write(QByteArray(extraBytes, '\0'));
        }
        return path;
    };
    const auto previewOf = [](ChatScreen& screen) { return screen.window()->findChild<ImagePreviewScreen*>(); };

    // No composer anywhere: a picture's, a video's and a document's copy go;
    // the user's own file, outside the temporary folder, stays.
    const QString orphan = copy(QStringLiteral("a1_orphan.jpg"));
    // No screen is open, so nothing can take the picture. The copy has to be gone when the call
    // returns, which is why it is checked without a wait.
    MessageInput::handleSharedImage(orphan);
    EXPECT_FALSE(QFile::exists(orphan));
    const auto plainFile = [](const QString& folder, const QString& name) {
        const QString path = QDir(folder).filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("shared");
        return path;
    };
    const QString temporary = yorv::platform::AppFolders::temporaryDir();
    const QString orphanVideo = plainFile(temporary, QStringLiteral("shared_a1.mp4"));
    MessageInput::handleSharedVideo(orphanVideo);
    EXPECT_FALSE(QFile::exists(orphanVideo));
    const QString orphanDocument = plainFile(temporary, QStringLiteral("shared_a1.pdf"));
    MessageInput::handleSharedDocument(orphanDocument, QStringLiteral("a1.pdf"), QStringLiteral("application/pdf"), 6);
    EXPECT_FALSE(QFile::exists(orphanDocument));
    QTemporaryDir userFolder;
    const QString usersDocument = plainFile(userFolder.path(), QStringLiteral("report.pdf"));
    MessageInput::handleSharedDocument(usersDocument, QStringLiteral("report.pdf"), QStringLiteral("application/pdf"), 6);
    // The user's own file goes through the video entry point too. What protects it is its place
    // outside the temporary folder, not its type or the way it was shared.
    MessageInput::handleSharedVideo(usersDocument);
    EXPECT_TRUE(QFile::exists(usersDocument));

    // A screen that closes before its composer takes the copy (or, on a slow
    // machine, with the copy's preview open over it).
    const QString early = copy(QStringLiteral("b2_early.jpg"));
    {
        ChatScreen::Arguments arguments{QStringLiteral("Peer Person"), chatId, peerId()};
        arguments.sharedImagePath = early;
        auto screen = open(arguments);
        close(screen);
    }
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(early); }));

    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));

    // Refused as too large.
    const QString large = copy(QStringLiteral("c3_large.jpg"), 10 * 1024 * 1024 + 1);
    MessageInput::handleSharedImage(large);
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(large); }));
    EXPECT_EQ(previewOf(*screen), nullptr);
    // The box may or may not be up at this moment, so it is closed if it is there, to keep it out
    // of the way of the previews that follow.
    if (auto* tooLarge = screen->window()->findChild<QMessageBox*>(QStringLiteral("attachment_too_large")))
        tooLarge->close();

    // Closed unsent.
    const QString unsent = copy(QStringLiteral("d4_unsent.jpg"));
    MessageInput::handleSharedImage(unsent);
    ASSERT_TRUE(waitUntil([&] { return previewOf(*screen) != nullptr; }));
    previewOf(*screen)->close();
    // Waits for both, since the preview and the file need not go at the same moment, and a preview
    // left over would be found by the next step in place of its own.
    ASSERT_TRUE(waitUntil([&] { return previewOf(*screen) == nullptr && !QFile::exists(unsent); }));

    // Sent: the message keeps it in the folder of sent pictures.
    const QString sent = copy(QStringLiteral("e5_sent.jpg"));
    // Read before the sharing, because the copy is no longer at this path after the send. The kept
    // file is compared with these bytes, so that it is moved or copied as it is and not encoded
    // again.
    const QByteArray bytes = [&] {
        QFile file(sent);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    MessageInput::handleSharedImage(sent);
    ASSERT_TRUE(waitUntil([&] { return previewOf(*screen) != nullptr; }));
    previewOf(*screen)->findChild<QPushButton*>(QStringLiteral("preview_send"))->click();
    const auto image = [&] { return displayed(*screen, [](const Message& m) { return m.type == QLatin1String("image"); }); };
    ASSERT_TRUE(waitUntil([&] { return image().has_value(); }));
    const QString kept = image()->mediaPath.value_or(QString());
    // The kept file is named after the message's id, so it no longer depends on the name of the
    // shared copy, and two messages cannot meet at the same path.
    EXPECT_EQ(kept, QDir(yorv::platform::AppFolders::documentsDir())
                        .filePath(QStringLiteral("image_messages/image_") + image()->id + QStringLiteral(".jpg")));
    QFile keptFile(kept);
    ASSERT_TRUE(keptFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(keptFile.readAll(), bytes);
    EXPECT_FALSE(QFile::exists(sent));
    // An empty temporary folder covers the whole test: the orphans, the early one, the refused
    // one, the one closed unsent and the one sent have left nothing there.
    EXPECT_TRUE(QDir(yorv::platform::AppFolders::temporaryDir()).entryList(QDir::Files).isEmpty());
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    close(screen);
}

// A video compressed for its preview and not sent leaves no copy behind; the
// shared file itself stays.
TEST_F(ChatScreenSteps, ACompressedVideoClosedUnsentLeavesNoCopy)
{
    const VideoToolsHere tools;
    const QString chatId = directChat();
    auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
    ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("harbour.mp4"));
    yorv::test::VideoFixture fixture;
    fixture.seconds = 14.0; // above 1 MB at the fixture's rate
    yorv::test::writeTestVideo(path, fixture);
    const QDir temporary(yorv::platform::AppFolders::temporaryDir());
    MessageInput::handleSharedVideo(path);
    VideoPreviewScreen* preview = waitForVideoPreview(*screen);
    ASSERT_NE(preview, nullptr);
    // While the preview is open, the folder has to hold exactly one file, the compressed copy.
    // Without this check the empty folder at the end could also mean that no copy was ever made.
    const QStringList copies = temporary.entryList(QDir::Files);
    ASSERT_EQ(copies.size(), 1);
    EXPECT_TRUE(copies.first().startsWith(QStringLiteral("compressed_"))) << copies.first().toStdString();
    preview->close();
    ASSERT_TRUE(waitUntil([&] {
        // The preview has to be gone and the folder empty at the same look. The limit is 30
        // seconds, and on a timeout the names of the files left over are printed.
        return screen->window()->findChild<VideoPreviewScreen*>() == nullptr && temporary.entryList(QDir::Files).isEmpty();
    }, std::chrono::seconds(30))) << temporary.entryList(QDir::Files).join(", ").toStdString();
    EXPECT_TRUE(QFileInfo(path).isFile());
    EXPECT_TRUE(storedMessages(chatId).isEmpty());
    close(screen);
}
