// The real program: notifications of a conversation that is not on screen
// reach a notification server of the test's own, choosing one opens the
// conversation and opening it clears them; the background handler started
// with a wake-up message stores a conversation the window then lists; the
// program started with files offers them to a conversation.

#include "tests/e2e/e2e_peer_process.h"
#include "tests/notifications/notification_bus.h"
#include "tests/support/artifacts.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/messenger_process.h"
#include "tests/support/wait.h"
#include "tests/support/window_steps.h"
#include "tests/support/stored_preference.h"

#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

using yorv::test::anyRowContains;
using yorv::test::artifactsDir;
using yorv::test::E2ePeer;
using yorv::test::LocalBackendProcess;
using yorv::test::MessengerProcess;
using yorv::test::PrivateSessionBus;
using yorv::test::RecordingNotificationServer;
using yorv::test::waitUntil;


// The random part keeps names apart on one backend: the test with shared files registers a new
// "ann" there for each colour scheme.
QString newUsername(const QString& prefix)
{
    return prefix + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

// The program's log lines that contain the text.
std::string linesWith(const QString& output, const QString& text)
{
    // Used for failure messages, where the whole log would bury the few lines that matter. Without
    // a match the result is empty.
    QStringList lines;
    for (const QString& line : output.split(u'\n'))
        if (line.contains(text))
            lines << line;
    return lines.join(u'\n').toStdString();
}

// A preference of the program's data folder, as text.
QString preference(const MessengerProcess& messenger, const QString& key)
{
    return yorv::test::storedPreference(messenger.dataHome(), key);
}

// Only the backend is common to these tests. The session bus with its notification server belongs
// to the one test that looks at notifications, and is made there.
class NotifyProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_backend.start()) << m_backend.errorText().toStdString(); }

    // Fits only a data folder where nobody is signed in, because it waits for the sign-in screen.
    // A fatal failure in here leaves just this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    void startMessenger(MessengerProcess& messenger, const QString& scheme)
    {
        ASSERT_TRUE(messenger.start(m_backend.url(), m_backend.anonKey(), scheme)) << messenger.errorText().toStdString();
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Sign In"))) << messenger.output().toStdString();
    }

    // Registration through the screens, up to the conversation list.
    void onboard(MessengerProcess& messenger, const QString& username)
    { yorv::test::onboardThroughWindow(messenger, username); }

    // Opens the conversation with the user through the user search and
    // sends the first message, which creates it.
    void startConversation(MessengerProcess& messenger, const QString& username, const QString& text)
    {
        yorv::test::startConversationThroughWindow(messenger, username, text);
    }

    // Polls, because the id may reach the data folder a little after the window has moved on. The
    // condition assigns what it reads, so the value returned is the one that ended the wait, or
    // empty if the time ran out.
    QString userIdOf(const MessengerProcess& messenger)
    {
        QString id;
        waitUntil([&] { return !(id = preference(messenger, QStringLiteral("current_user_id"))).isEmpty(); });
        return id;
    }

    LocalBackendProcess m_backend;
    QTemporaryDir m_dirs;
};

// The conversation has to exist but be off screen before Bob writes. The test then follows three
// messages from the notification server back into the window, and checks that opening the
// conversation clears both the server and the stored ids.
TEST_F(NotifyProcessTest, MessagesOfAConversationOffScreenAreNotifiedOpenedFromTheNotificationAndCleared)
{
    // Declared before the program, so it is destroyed after it and the program does not lose its
    // bus while running.
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.start()) << bus.errorText().toStdString();
    ASSERT_TRUE(bus.startKeyring()) << bus.errorText().toStdString();
    RecordingNotificationServer server;
    // The server is in place before the program starts, so no notification can be shown before
    // there is something to record it.
    ASSERT_TRUE(bus.serveNotifications(server)) << bus.errorText().toStdString();

    const QString bobName = newUsername(QStringLiteral("bob"));
    E2ePeer bob(bobName, m_dirs.filePath(QStringLiteral("bob")));
    ASSERT_TRUE(bob.start(m_backend.url(), m_backend.anonKey())) << bob.log().right(4000).toStdString();
    MessengerProcess ann;
    ann.setEnvironment(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    ASSERT_NO_FATAL_FAILURE(startMessenger(ann, QStringLiteral("light")));
    ASSERT_NO_FATAL_FAILURE(onboard(ann, newUsername(QStringLiteral("ann"))));
    ASSERT_NO_FATAL_FAILURE(startConversation(ann, bobName, QStringLiteral("hi Bob")));

    // Leave the conversation: below the breakpoint and back, no selection.
    ASSERT_TRUE(ann.resize(500, 720));
    // The narrow layout must really have dropped the message list before the window is widened
    // again. Resizing back at once could leave the conversation selected, and its messages would
    // then count as seen.
    ASSERT_TRUE(waitUntil([&] { return !ann.waitForControl(QStringLiteral("Messages"), std::chrono::milliseconds(1)); }));
    ASSERT_TRUE(ann.resize(1280, 720));
    // This text stands where a conversation would be, so it confirms that none is open.
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("Select a conversation"))) << ann.visibleNames().join(", ").toStdString();

    // The answer is "conv " followed by the id, and mid(5) cuts off those 5 characters. An empty
    // result means that Bob found no conversation.
    const QString conversation = bob.command(QStringLiteral("conv ") + userIdOf(ann), QStringLiteral("conv ")).mid(5).trimmed();
    ASSERT_FALSE(conversation.isEmpty()) << bob.log().right(4000).toStdString();
    // The second and third texts carry markup characters on purpose, to show that a message cannot
    // format the notification it appears in.
    for (const QString& text : {QStringLiteral("one"), QStringLiteral("two <b>three</b>"), QStringLiteral("four & more")})
        ASSERT_TRUE(bob.command(QStringLiteral("send %1 %2").arg(conversation, text), QStringLiteral("sent ")).endsWith(QStringLiteral("true")));

    // Arrivals stored together share one showing of the summary.
    ASSERT_TRUE(waitUntil([&] {
        // Looks at the latest showing only, so summaries with a lower count may pass by first. The
        // wait ends once the count has reached 3.
        return !server.shown.isEmpty() && server.shown.last().summary == bobName + QStringLiteral(" (3 messages)");
    }, std::chrono::seconds(90))) << server.shown.size() << "\n" << ann.output().right(6000).toStdString();
    // A reference into the recorded list, so it is used up before the next wait, during which the
    // list could grow.
    const auto& last = server.shown.last();
    EXPECT_EQ(last.summary, bobName + QStringLiteral(" (3 messages)"));
    // Newest first, one line for each message with its sender. The characters are escaped for the
    // server: & becomes &amp; and <b> becomes &lt;b&gt;.
    EXPECT_EQ(last.body, bobName + QStringLiteral(": four &amp; more\n") + bobName + QStringLiteral(": two &lt;b&gt;three&lt;/b&gt;\n")
                             + bobName + QStringLiteral(": one"));
    EXPECT_EQ(server.open.size(), 4u); // three messages and one summary, replaced in place
    ann.grab(artifactsDir() + QStringLiteral("/process_notified_list_light.png"));

    // Choosing the first message's notification opens the conversation...
    server.invokeDefault(server.shown.first().id);
    // The first notification was for "one", yet the newest text is looked for: choosing any
    // message opens the whole conversation. The window shows the text plain, with & unescaped.
    ASSERT_TRUE(waitUntil([&] { return anyRowContains(ann.rows(QStringLiteral("Messages")), QStringLiteral("four & more")); },
                          std::chrono::seconds(30)))
        << ann.visibleNames().join(", ").toStdString();
    // ...and opening it clears them all.
    ASSERT_TRUE(waitUntil([&] { return server.open.isEmpty(); }, std::chrono::seconds(30))) << server.open.size();
    // The program also keeps the ids of shown notifications under a key for each conversation.
    // These have to go too, and are polled because they may be cleared slightly after the server's
    // list.
    EXPECT_TRUE(waitUntil([&] { return preference(ann, QStringLiteral("notification_ids_") + conversation).isEmpty(); }))
        << preference(ann, QStringLiteral("notification_ids_") + conversation).toStdString();
    ann.grab(artifactsDir() + QStringLiteral("/process_opened_from_notification_light.png"));
}

// Two processes work on one data folder here: the window stays open while a second run of the same
// program handles the wake-up and ends.
TEST_F(NotifyProcessTest, TheBackgroundHandlerStoresAConversationThatTheRunningWindowThenLists)
{
    const QString bobName = newUsername(QStringLiteral("bob"));
    E2ePeer bob(bobName, m_dirs.filePath(QStringLiteral("bob")));
    ASSERT_TRUE(bob.start(m_backend.url(), m_backend.anonKey())) << bob.log().right(4000).toStdString();
    MessengerProcess ann;
    ASSERT_NO_FATAL_FAILURE(startMessenger(ann, QStringLiteral("dark")));
    ASSERT_NO_FATAL_FAILURE(onboard(ann, newUsername(QStringLiteral("ann"))));

    // Ann has not started this conversation, unlike in the other tests; it comes from Bob's side,
    // so her window has to learn of it.
    const QString conversation = bob.command(QStringLiteral("conv ") + userIdOf(ann), QStringLiteral("conv ")).mid(5).trimmed();
    ASSERT_FALSE(conversation.isEmpty()) << bob.log().right(4000).toStdString();
    const QString text = QStringLiteral("Stored while you were away");
    const QString sent = bob.command(QStringLiteral("send %1 %2").arg(conversation, text), QStringLiteral("sent "));
    ASSERT_TRUE(sent.endsWith(QStringLiteral("true"))) << sent.toStdString();
    const QString messageId = sent.section(u' ', 1, 1);

    // Two wake-up messages for one conversation reach one background
    // process together: the second finds the conversation locked.
    const auto wake = [&](const QString& id) {
        // Compact JSON keeps the message on one line, to be passed as a single argument. Only the
        // message id differs between calls; conversation and sender stay the same.
        return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("notification_trigger")},
                                                           {QStringLiteral("conversationId"), conversation},
                                                           {QStringLiteral("senderId"), bob.userId()},
                                                           {QStringLiteral("senderName"), bobName},
                                                           {QStringLiteral("messageType"), QStringLiteral("text")},
                                                           {QStringLiteral("messageId"), id}})
                                     .toJson(QJsonDocument::Compact));
    };
    // Runs the program to its end and returns whether it finished with exit code 0, together with
    // its output. The output comes back on failure too, so that the assertion can print it.
    const auto runBackground = [&](const QStringList& arguments) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The window's own data folder, so both processes share one database and one set of
        // preferences. With another folder the window would have nothing new to list.
        environment.insert(QStringLiteral("YORV_DATA_HOME"), ann.dataHome());
        // Qt's offscreen platform lets the process run without a display.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("YORV_DEVELOPER_LOG"), QStringLiteral("1"));
        process.setProcessEnvironment(environment);
        // Both output streams are joined, so the log lines checked below are found whichever
        // stream they were written to.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(ann.programPath(), arguments);
        // If the process does not start within 20 seconds, && skips the second wait, which may
        // otherwise last 120 seconds.
        const bool finished = process.waitForStarted(20000) && process.waitForFinished(120000);
        if (!finished) {
            // A process that hangs is ended and waited for here, so it is not still running when
            // the QProcess object is destroyed, and what it wrote until then can be read.
            process.kill();
            process.waitForFinished(10000);
        }
        return std::make_pair(finished && process.exitCode() == 0, QString::fromUtf8(process.readAll()));
    };
    // The second id is freshly made and belongs to no message. Repeating the first id could let
    // the duplicate check answer instead of the conversation lock, which is what this run is meant
    // to reach.
    const auto [ok, output] = runBackground({QStringLiteral("--push-wake"), wake(messageId), QStringLiteral("--push-wake"),
                                             wake(QUuid::createUuid().toString(QUuid::WithoutBraces))});
    ASSERT_TRUE(ok) << output.toStdString();
    // The window may have fetched the message itself meanwhile; the handler
    // then finds it stored already. Either way it completes.
    EXPECT_TRUE(output.contains(QStringLiteral("✅ Background sync completed successfully"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("🔒 LOCK: Conversation ") + conversation)) << output.toStdString();
    // Written by the background process and read from the shared folder. The repeated wake-up at
    // the end uses this same id.
    EXPECT_TRUE(preference(ann, QStringLiteral("processed_message_ids")).contains(messageId));
    EXPECT_FALSE(preference(ann, QStringLiteral("last_background_sync")).isEmpty());

    // The window, which holds the same database file, lists it at once.
    ASSERT_TRUE(waitUntil([&] { return anyRowContains(ann.rows(QStringLiteral("Conversations")), text); }, std::chrono::seconds(20)))
        << ann.rows(QStringLiteral("Conversations")).join(" | ").toStdString();
    EXPECT_TRUE(anyRowContains(ann.rows(QStringLiteral("Conversations")), bobName));
    ann.grab(artifactsDir() + QStringLiteral("/process_background_stored_dark.png"));

    // The same wake-up message again is a duplicate and changes nothing.
    const auto [again, repeated] = runBackground({QStringLiteral("--push-wake"), wake(messageId)});
    // A duplicate is a normal outcome, not an error, so the process must still end with exit code
    // 0.
    ASSERT_TRUE(again) << repeated.toStdString();
    EXPECT_TRUE(repeated.contains(QStringLiteral("🚫 Duplicate message detected: ") + messageId)) << repeated.toStdString();
}

// Each colour scheme takes two runs of one program: the first registers and creates a
// conversation, the second starts with files. Bob and the files serve both schemes.
TEST_F(NotifyProcessTest, TheProgramStartedWithFilesOffersThemToAConversation)
{
    QTemporaryDir files;
    const QString picture = files.filePath(QStringLiteral("holiday.png"));
    // Made larger than the size expected further down, so that the picture has to be scaled before
    // it is sent.
    QImage image(3000, 2000, QImage::Format_RGB32);
    image.fill(QColor(0x1e, 0x88, 0xe5));
    ASSERT_TRUE(image.save(picture));
    const QString notes = files.filePath(QStringLiteral("notes.txt"));
    QFile text(notes);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("shopping list\n");
    // Closing writes out what QFile still buffers, so the program finds the whole text.
    text.close();

    const QString bobName = newUsername(QStringLiteral("bob"));
    E2ePeer bob(bobName, m_dirs.filePath(QStringLiteral("bob")));
    ASSERT_TRUE(bob.start(m_backend.url(), m_backend.anonKey())) << bob.log().right(4000).toStdString();
    // A new MessengerProcess in each pass, so the second scheme begins unregistered again and its
    // sign-in screen appears.
    for (const QString& scheme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        MessengerProcess ann;
        ASSERT_NO_FATAL_FAILURE(startMessenger(ann, scheme));
        ASSERT_NO_FATAL_FAILURE(onboard(ann, newUsername(QStringLiteral("ann"))));
        ASSERT_NO_FATAL_FAILURE(startConversation(ann, bobName, QStringLiteral("hi Bob")));
        // The files are handed over as start arguments, so the running program must end first. The
        // same object is started again and finds the account and the conversation from its first
        // run.
        ann.stop();

        // As a desktop entry starts it: the files, one missing.
        ann.setArguments({picture, notes, files.filePath(QStringLiteral("gone.pdf"))});
        // Started directly, not through startMessenger: that helper waits for the sign-in screen,
        // which a signed-in program does not show.
        ASSERT_TRUE(ann.start(m_backend.url(), m_backend.anonKey(), scheme))
            << ann.errorText().toStdString() << " " << ann.programPath().toStdString() << " exists "
            << QFile::exists(ann.programPath());
        ASSERT_TRUE(ann.waitForControl(QStringLiteral("Share to conversations"), std::chrono::seconds(60)))
            << ann.output().right(6000).toStdString();
        EXPECT_TRUE(ann.waitForControl(QStringLiteral("Select a chat to send to")));
        // The picker can be on screen before its rows are filled, so the row with Bob is waited
        // for separately.
        ASSERT_TRUE(waitUntil([&] { return anyRowContains(ann.rows(QStringLiteral("Share to conversations")), bobName); }))
            << ann.rows(QStringLiteral("Share to conversations")).join(" | ").toStdString();
        // gone.pdf was never created. It is dropped with a line in the log and does not keep the
        // other files from being offered.
        EXPECT_TRUE(ann.output().contains(QStringLiteral("Left out a shared file that does not exist or cannot be read: ")));
        ann.grab(artifactsDir() + QStringLiteral("/process_share_target_%1.png").arg(scheme), QStringLiteral("Share to conversations"));

        // Row 0 needs no lookup: this account has started a single conversation, the one with Bob.
        ASSERT_TRUE(ann.activateRow(QStringLiteral("Share to conversations"), 0));
        // Followed through the log, because the hand-over happens inside the program. On failure
        // only the sharing and error lines are printed, with what the window shows.
        ASSERT_TRUE(waitUntil([&] { return ann.output().contains(QStringLiteral("📤 SHARE: Calling MessageInput.handleSharedImage()")); },
                              std::chrono::seconds(90)))
            << linesWith(ann.output(), QStringLiteral("SHARE")) << "\n" << linesWith(ann.output(), QStringLiteral("❌"))
            << "\nrunning: " << ann.isRunning() << " " << ann.visibleNames().join(", ").toStdString();
        // The sides keep their proportion: 3000 wide becomes 1280, and 2000 * 1280 / 3000 = 853.3
        // gives a height of 853.
        EXPECT_TRUE(ann.output().contains(QStringLiteral("📐 SHARE: Resized to: 1280x853")));
        // Two of the three files can be read, but one is taken: the picture goes into the
        // conversation and notes.txt is counted as ignored.
        EXPECT_TRUE(ann.output().contains(QStringLiteral("further shared file(s) ignored")));
        // The picker goes once the conversation has taken the file.
        EXPECT_TRUE(waitUntil([&] {
            return !ann.waitForControl(QStringLiteral("Share to conversations"), std::chrono::milliseconds(1));
        })) << ann.visibleNames().join(", ").toStdString();
        // The shared picture's preview shows the picture, once read.
        EXPECT_TRUE(waitUntil([&] {
            // The property comes back as text, hence the comparison with "true". It is polled
            // because the preview can be on screen before the picture has been read.
            return ann.property(QStringLiteral("image_preview_view"), QStringLiteral("hasImage")) == QLatin1String("true");
        })) << ann.visibleNames().join(", ").toStdString();
        ann.grab(artifactsDir() + QStringLiteral("/process_shared_into_conversation_%1.png").arg(scheme));
    }
}

} // namespace
