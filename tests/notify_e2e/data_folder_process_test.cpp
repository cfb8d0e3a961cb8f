// Processes that share one data folder, with the real program: a background
// wake-up run beside a running window, a wake-up run alone, and a second
// start while the window runs (and after it was killed).

#include "tests/e2e/e2e_peer_process.h"
#include "tests/support/artifacts.h"
#include "tests/support/holding_proxy.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/messenger_process.h"
#include "tests/support/wait.h"
#include "tests/support/window_steps.h"
#include "tests/support/stored_preference.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

using yorv::test::anyRowContains;
using yorv::test::artifactsDir;
using yorv::test::E2ePeer;
using yorv::test::LocalBackendProcess;
using yorv::test::MessengerProcess;
using yorv::test::openListedConversationThroughWindow;
using yorv::test::rowWith;
using yorv::test::waitUntil;

// The start of the request line by which the proxy picks the answers to hold. Media downloads
// match it, while sign-in, synchronisation and uploads pass through unhindered.
const QByteArray kMediaDownload = "GET /storage/v1/object/public/media_files/";

// Ten random hexadecimal digits keep the accounts of different tests and runs apart; the Id128
// form has neither braces nor dashes.
QString newUsername(const QString& prefix) { return prefix + QUuid::createUuid().toString(QUuid::Id128).left(10); }

// A photo of noise, so that its object is far larger than the bytes a held
// download lets through.
QString makePhoto(const QString& path)
{
    // 480,000 random pixels hardly compress, so the JPEG stays well above the 8192 bytes the tests
    // let through. The fixed seed gives the same picture on every call; two photos sent in one
    // test differ by their message id alone.
    QImage photo(800, 600, QImage::Format_RGB32);
    QRandomGenerator generator(11);
    for (int y = 0; y < photo.height(); ++y)
        for (int x = 0; x < photo.width(); ++x)
            photo.setPixel(x, y, generator.generate());
    photo.save(path, "JPG", 90);
    return path;
}

// The photo's row once its picture shows: downloaded, decrypted and found.
bool showsPhoto(const QStringList& rows)
{
    // No row yet counts as not shown. "ownload" without its first letter matches both "Download"
    // and "download", so a button and a progress text are caught alike.
    const QString row = rowWith(rows, QStringLiteral("Photo"));
    return !row.isEmpty() && !row.contains(QStringLiteral("ownload")) && !row.contains(QStringLiteral("loading"))
           && !row.contains(QStringLiteral("not found"));
}

QString preference(const MessengerProcess& messenger, const QString& key)
{
    // Read from the program's data folder, not asked of the running window, so a value is seen
    // only once the program has stored it.
    return yorv::test::storedPreference(messenger.dataHome(), key);
}

// One run of the program on the messenger's data folder, beside (or
// instead of) its window; ended by its id when it outlives the deadline.
struct FolderRun {
    // False both when the program could not be started and when it outlived the deadline. The exit
    // code says something about the run only when this is true, which is why the tests check the
    // two together.
    bool finished = false;
    int exitCode = -1;
    // Counted from just before the start, so it includes the time the program needs to come up.
    qint64 elapsedMs = 0;
    QString output;
};

// A run that goes on while the test does more; finish() waits for it.
class FolderProcess {
public:
    // Starts the program on the messenger's data folder right away. The environment is this test's
    // own and not the messenger's: variables set on the MessengerProcess with setEnvironment() do
    // not reach the run. A failed start is only remembered here and reported by finish().
    FolderProcess(MessengerProcess& messenger, const QStringList& arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("YORV_DATA_HOME"), messenger.dataHome());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Many checks look for log lines in the run's output, so the developer log has to be on.
        environment.insert(QStringLiteral("YORV_DEVELOPER_LOG"), QStringLiteral("1"));
        // A value inherited from the surroundings would carry over to the run, which the tests
        // follow through its output and exit code alone.
        environment.remove(QStringLiteral("YORV_UI_DRIVER"));
        m_process.setProcessEnvironment(environment);
        // One read then fetches the log and the error output together, in the order they came.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_timer.start();
        m_process.start(messenger.programPath(), arguments);
        m_started = m_process.waitForStarted(20000);
    }
    // Covers a test that leaves early through a failed assertion: the run must not go on working
    // in a folder that is removed with the fixture.
    ~FolderProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    // True only in the Running state; a process that is still starting or has ended gives false.
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    // What it wrote so far.
    QString output()
    {
        // readAll() empties the buffer, so the text is gathered in a member. Each call returns all
        // that was written since the start, and a test can search it again and again while it
        // waits.
        m_output += QString::fromUtf8(m_process.readAll());
        return m_output;
    }
    // As a crash or a power cut ends it.
    void kill()
    {
        // Gives the program no chance to tidy up: its lock and partial files stay behind for the
        // next process to find. The wait makes sure it is really gone before the test goes on.
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    // Waits for the run to end by itself, kills it after the deadline, and returns its result with
    // the whole output. A run that never started skips the wait and comes back as not finished.
    FolderRun finish(std::chrono::milliseconds deadline)
    {
        FolderRun run;
        // The event loop runs meanwhile: the proxy between it and the backend lives on it.
        run.finished = m_started && waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, deadline);
        run.elapsedMs = m_timer.elapsed();
        // Also after a timeout the process has ended on return, so its output is complete and
        // nothing holds the folder any longer.
        if (!run.finished) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
        run.exitCode = m_process.exitCode();
        run.output = output();
        return run;
    }

private:
    QProcess m_process;
    QElapsedTimer m_timer;
    QString m_output;
    bool m_started = false;
};

FolderRun runOnFolder(MessengerProcess& messenger, const QStringList& arguments, std::chrono::milliseconds deadline)
{
    // The temporary lives until the end of this statement, so its destructor runs after finish()
    // and finds the process ended.
    return FolderProcess(messenger, arguments).finish(deadline);
}

// Puts the wake-up's data on one line, since it is handed over as a single command line argument.
QString wakeUp(const QJsonObject& data)
{
    return QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact));
}

// Gives each test a backend and a folder of its own. The tests add the processes: Ann's window,
// Bob as a peer driven by text commands, wake-up runs on Ann's data folder, and often a proxy that
// holds chosen answers back so that two processes surely overlap.
class DataFolderProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dirs.isValid());
        ASSERT_TRUE(m_backend.start()) << m_backend.errorText().toStdString();
    }

    // Starts a window and waits until it can be used. An empty url means the backend directly,
    // without a proxy. A failed assertion only leaves this method, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE or ask HasFatalFailure().
    void startMessenger(MessengerProcess& messenger, const QString& scheme, const QString& url = {})
    {
        ASSERT_TRUE(messenger.start(url.isEmpty() ? m_backend.url() : url, m_backend.anonKey(), scheme))
            << messenger.errorText().toStdString();
        // The sign-in screen, or the conversations of the account signed in before.
        ASSERT_TRUE(waitUntil([&] {
            // Which of the two screens comes depends on whether the folder holds a signed-in
            // account. Each is asked for one millisecond in turn; a long wait for one would use up
            // the time while the other is already there.
            return messenger.waitForControl(QStringLiteral("Sign In"), std::chrono::milliseconds(1))
                   || messenger.waitForControl(QStringLiteral("Search conversations"), std::chrono::milliseconds(1));
        }, std::chrono::seconds(60))) << messenger.output().right(4000).toStdString();
    }

    void startConversation(MessengerProcess& messenger, const QString& username)
    {
        // The conversation begins with the message "hi", so its list holds a row before the test
        // sends anything.
        yorv::test::startConversationThroughWindow(messenger, username, QStringLiteral("hi"));
    }

    QString userIdOf(const MessengerProcess& messenger)
    {
        QString id;
        // The window may store the id a little after the sign-in is seen to be done, so it is
        // polled. The assignment inside the condition keeps the last value read; after a timeout
        // that is an empty string.
        waitUntil([&] { return !(id = preference(messenger, QStringLiteral("current_user_id"))).isEmpty(); });
        return id;
    }

    QString backendStatus(E2ePeer& sender, const QString& messageId)
    {
        const QString answer = sender.command(QStringLiteral("remote ") + messageId, QStringLiteral("remote "));
        // The answer is "remote " followed by a JSON object, and mid(7) drops those seven
        // characters. An answer that is no such object gives an empty status, which matches none
        // of the expected ones.
        return QJsonDocument::fromJson(answer.mid(7).toUtf8()).object().value(QStringLiteral("status")).toString();
    }

    // Everything under this folder is removed with the fixture: Bob's data, the photos and the
    // files to share.
    QString file(const QString& name) const { return m_dirs.filePath(name); }

    // Ann with a conversation with Bob, both through the proxy when one is
    // given; her window is left running. Returns the conversation's id.
    QString annAndBob(MessengerProcess& ann, E2ePeer& bob, const QString& url)
    {
        // Since this method returns a value, the ASSERT macros cannot be used in it. It returns an
        // empty string after a fatal failure in a helper instead, and each caller asserts that the
        // id is not empty before going on.
        const QString bobName = bob.username();
        // Bob comes first: Ann's window looks him up by his name, so his account has to be there
        // by then.
        EXPECT_TRUE(bob.start(url, m_backend.anonKey())) << bob.log().right(4000).toStdString();
        startMessenger(ann, QStringLiteral("light"), url);
        if (::testing::Test::HasFatalFailure())
            return {};
        yorv::test::onboardThroughWindow(ann, newUsername(QStringLiteral("ann")));
        if (::testing::Test::HasFatalFailure())
            return {};
        startConversation(ann, bobName);
        if (::testing::Test::HasFatalFailure())
            return {};
        // Bob is asked for the conversation he has with Ann's user id. His answer repeats the
        // command word, so "conv abc" becomes "abc" after the first five characters are dropped.
        return bob.command(QStringLiteral("conv ") + userIdOf(ann), QStringLiteral("conv ")).mid(5).trimmed();
    }

    // Has Bob send the noise photo and returns its message id, under which the tests later find
    // the partial file, the cached picture and the delivery status.
    QString sendPhoto(E2ePeer& bob, const QString& conversation)
    {
        const QString sent = bob.command(
            QStringLiteral("image %1 %2").arg(conversation, makePhoto(file(QStringLiteral("photo.jpg")))), QStringLiteral("image "));
        EXPECT_TRUE(sent.endsWith(QStringLiteral(" true"))) << sent.toStdString() << bob.log().right(4000).toStdString();
        // The answer has three fields, as in "image abc true": the second is the message id, the
        // last tells whether sending worked.
        return sent.section(u' ', 1, 1);
    }

    // Builds the command line of a run woken for this message. The type stays "text" even when the
    // id is that of a photo; the tests expect the photo to be fetched all the same.
    static QStringList wakeUpFor(E2ePeer& bob, const QString& conversation, const QString& messageId)
    {
        const QJsonObject wake{{QStringLiteral("type"), QStringLiteral("notification_trigger")},
                               {QStringLiteral("conversationId"), conversation},
                               {QStringLiteral("senderId"), bob.userId()},
                               {QStringLiteral("senderName"), bob.username()},
                               {QStringLiteral("messageType"), QStringLiteral("text")},
                               {QStringLiteral("messageId"), messageId}};
        return {QStringLiteral("--push-wake"), wakeUp(wake)};
    }

    // The name depends on the message id alone, so a run and a window that download the same photo
    // use the same path. That is what lets one process remove or overwrite the other's file.
    static QString partOf(const QString& dataHome, const QString& photo)
    {
        return dataHome + QStringLiteral("/temp_downloads/encrypted_image_%1.enc.part").arg(photo);
    }

    // The photo's download has begun into its partial file and the proxy
    // holds the rest of it.
    static bool heldPartWay(yorv::test::HoldingProxy& proxy, const QString& dataHome, const QString& photo)
    {
        // Both are needed: a connection may be held before the file is created, and a file may be
        // left over from a process that has ended.
        return proxy.heldConnections() > 0 && QFile::exists(partOf(dataHome, photo));
    }

    // The window opens the conversation and shows the photo, downloaded and
    // decrypted, acknowledged to Bob.
    void expectPhotoShown(MessengerProcess& window, const QString& dataHome, E2ePeer& bob, const QString& photo)
    {
        // The list is there only after the window has signed in again with the stored account.
        ASSERT_TRUE(window.waitForControl(QStringLiteral("Search conversations"), std::chrono::seconds(60)));
        // The first row is enough, because Ann has just the one conversation with Bob.
        ASSERT_TRUE(waitUntil([&] { return window.activateRow(QStringLiteral("Conversations"), 0); }));
        ASSERT_TRUE(waitUntil([&] { return showsPhoto(window.rows(QStringLiteral("Messages"))); }, std::chrono::seconds(60)))
            << window.rows(QStringLiteral("Messages")).join(" | ").toStdString() << window.output().right(6000).toStdString();
        // The picture in the cache is the decrypted one; the encrypted download lies in another
        // folder under another name.
        EXPECT_TRUE(QDir(dataHome + QStringLiteral("/cached_images")).exists(QStringLiteral("image_%1.jpg").arg(photo)));
        // The acknowledgement reaches the backend some time after the picture shows. The window
        // has the conversation open, so the status may already have moved on from "delivered" to
        // "read".
        EXPECT_TRUE(waitUntil([&] {
            const QString status = backendStatus(bob, photo);
            return status == QLatin1String("delivered") || status == QLatin1String("read");
        }));
    }

    // Outlives the processes and proxies of a test, which are locals of its body.
    LocalBackendProcess m_backend;

private:
    QTemporaryDir m_dirs;
};

// The window is downloading when a run starts on its folder. The run is given a type it does not
// know, so it has no message to work on, and whatever happened to the partial file would come from
// its mere start and end.
TEST_F(DataFolderProcessTest, AWakeUpRunBesideTheWindowLeavesItsDownloadAlone)
{
    // Bob and Ann both talk to the backend through the proxy, which therefore sees Ann's download
    // and can stop it.
    yorv::test::HoldingProxy proxy(quint16(QUrl(m_backend.url()).port()));
    const QString bobName = newUsername(QStringLiteral("bob"));
    E2ePeer bob(bobName, file(QStringLiteral("bob")));
    ASSERT_TRUE(bob.start(proxy.url(), m_backend.anonKey())) << bob.log().right(4000).toStdString();
    MessengerProcess ann;
    ASSERT_NO_FATAL_FAILURE(startMessenger(ann, QStringLiteral("light"), proxy.url()));
    ASSERT_NO_FATAL_FAILURE(yorv::test::onboardThroughWindow(ann, newUsername(QStringLiteral("ann"))));
    ASSERT_NO_FATAL_FAILURE(startConversation(ann, bobName));
    const QString conversation = bob.command(QStringLiteral("conv ") + userIdOf(ann), QStringLiteral("conv ")).mid(5).trimmed();
    ASSERT_FALSE(conversation.isEmpty()) << bob.log().right(4000).toStdString();

    // The photo's download stops part of the way, its ".part" file open.
    proxy.holdAnswersTo(kMediaDownload, 8192);
    // Sent only after the hold is in place: the window begins the download by itself as soon as
    // the photo arrives, and could otherwise finish it before the run starts.
    const QString sent = bob.command(QStringLiteral("image %1 %2").arg(conversation, makePhoto(file(QStringLiteral("photo.jpg")))),
                                     QStringLiteral("image "));
    ASSERT_TRUE(sent.endsWith(QStringLiteral(" true"))) << sent.toStdString() << bob.log().right(4000).toStdString();
    const QString photo = sent.section(u' ', 1, 1);
    const QString part = partOf(ann.dataHome(), photo);
    ASSERT_TRUE(waitUntil([&] { return heldPartWay(proxy, ann.dataHome(), photo); }, std::chrono::seconds(60)))
        << ann.output().right(6000).toStdString();

    // A wake-up run starts on the same folder and ends.
    const FolderRun run = runOnFolder(ann, {QStringLiteral("--push-wake"), wakeUp({{QStringLiteral("type"), QStringLiteral("unknown")}})},
                                std::chrono::seconds(60));
    // The run has to end normally while the download is still held; the proxy is released only
    // further down.
    ASSERT_TRUE(run.finished && run.exitCode == 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("⚠️ Unknown message type: unknown"))) << run.output.toStdString();
    // Checked before the release, since the partial file does not outlast a finished download.
    EXPECT_TRUE(QFile::exists(part)) << "the run removed the window's partial download";

    // The window's download goes on, completes and decrypts.
    proxy.release();
    ASSERT_TRUE(waitUntil([&] { return showsPhoto(ann.rows(QStringLiteral("Messages"))); }, std::chrono::seconds(60))) << ann.rows(QStringLiteral("Messages")).join(" | ").toStdString() << ann.output().right(6000).toStdString();
    EXPECT_TRUE(QDir(ann.dataHome() + QStringLiteral("/cached_images")).exists(QStringLiteral("image_%1.jpg").arg(photo)));
    EXPECT_TRUE(waitUntil([&] { return backendStatus(bob, photo) == QLatin1String("delivered") || backendStatus(bob, photo) == QLatin1String("read"); }));
    ann.grab(artifactsDir() + QStringLiteral("/process_download_beside_wake_up_light.png"));
}

// With no window about, the run has to do the whole work itself: store the messages, download and
// decrypt the photo, and acknowledge both. The window started later then shows what it finds in
// the folder.
TEST_F(DataFolderProcessTest, AWakeUpRunAloneStoresDownloadsAndAcknowledgesAndTheWindowShowsThePicture)
{
    const QString bobName = newUsername(QStringLiteral("bob"));
    E2ePeer bob(bobName, file(QStringLiteral("bob")));
    ASSERT_TRUE(bob.start(m_backend.url(), m_backend.anonKey())) << bob.log().right(4000).toStdString();
    MessengerProcess ann;
    ASSERT_NO_FATAL_FAILURE(startMessenger(ann, QStringLiteral("dark")));
    ASSERT_NO_FATAL_FAILURE(yorv::test::onboardThroughWindow(ann, newUsername(QStringLiteral("ann"))));
    ASSERT_NO_FATAL_FAILURE(startConversation(ann, bobName));
    const QString conversation = bob.command(QStringLiteral("conv ") + userIdOf(ann), QStringLiteral("conv ")).mid(5).trimmed();
    ASSERT_FALSE(conversation.isEmpty()) << bob.log().right(4000).toStdString();
    // From here on, messages wait on the backend until a process on the folder fetches them.
    ann.stop();

    // While no window runs, Bob sends a photo and a text.
    const QString sentPhoto = bob.command(
        QStringLiteral("image %1 %2").arg(conversation, makePhoto(file(QStringLiteral("photo.jpg")))), QStringLiteral("image "));
    ASSERT_TRUE(sentPhoto.endsWith(QStringLiteral(" true"))) << sentPhoto.toStdString();
    const QString photo = sentPhoto.section(u' ', 1, 1);
    const QString sentText = bob.command(QStringLiteral("send %1 %2").arg(conversation, QStringLiteral("look at this")),
                                         QStringLiteral("sent "));
    ASSERT_TRUE(sentText.endsWith(QStringLiteral("true"))) << sentText.toStdString();
    const QString text = sentText.section(u' ', 1, 1);

    // The wake-up names the text alone. The photo sent before it is expected too, so the run has
    // to fetch what is missing from the conversation and not just the message it was woken for.
    const QJsonObject wake{{QStringLiteral("type"), QStringLiteral("notification_trigger")},
                           {QStringLiteral("conversationId"), conversation},
                           {QStringLiteral("senderId"), bob.userId()},
                           {QStringLiteral("senderName"), bobName},
                           {QStringLiteral("messageType"), QStringLiteral("text")},
                           {QStringLiteral("messageId"), text}};
    const FolderRun run = runOnFolder(ann, {QStringLiteral("--push-wake"), wakeUp(wake)}, std::chrono::seconds(170));
    ASSERT_TRUE(run.finished && run.exitCode == 0) << run.output.toStdString();
    // The run may not end while a download is still going on, or the picture would be left half
    // fetched with no process to finish it.
    EXPECT_TRUE(run.output.contains(QStringLiteral("✅ BACKGROUND: Every download has finished"))) << run.output.toStdString();
    EXPECT_FALSE(run.output.contains(QStringLiteral("Failed to start download"))) << run.output.toStdString();

    // Both are acknowledged delivered on the backend.
    EXPECT_EQ(backendStatus(bob, photo), QStringLiteral("delivered"));
    EXPECT_EQ(backendStatus(bob, text), QStringLiteral("delivered"));
    // Checked before the window starts, which could otherwise have downloaded the picture itself.
    EXPECT_TRUE(QDir(ann.dataHome() + QStringLiteral("/cached_images")).exists(QStringLiteral("image_%1.jpg").arg(photo)));

    // The window started afterwards shows the picture.
    ASSERT_NO_FATAL_FAILURE(startMessenger(ann, QStringLiteral("dark")));
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("Search conversations"), std::chrono::seconds(60)));
    // Opened through the list by Bob's name, as a user would find it after a restart.
    ASSERT_NO_FATAL_FAILURE(openListedConversationThroughWindow(ann, bobName));
    ASSERT_TRUE(waitUntil([&] {
        const QStringList rows = ann.rows(QStringLiteral("Messages"));
        return anyRowContains(rows, QStringLiteral("look at this")) && showsPhoto(rows);
    }, std::chrono::seconds(60))) << ann.rows(QStringLiteral("Messages")).join(" | ").toStdString();
    // The decrypted file is the picture: it opens full size.
    const QJsonObject opened = ann.command({{QStringLiteral("cmd"), QStringLiteral("invoke")},
                                            {QStringLiteral("name"), QStringLiteral("Messages")},
                                            {QStringLiteral("method"), QStringLiteral("activateMediaAction")},
                                            {QStringLiteral("row"), yorv::test::rowIndexWith(ann.rows(QStringLiteral("Messages")), QStringLiteral("Photo"))},
                                            {QStringLiteral("text"), QStringLiteral("openImage")}});
    ASSERT_TRUE(opened.value(QStringLiteral("ok")).toBool());
    // The viewer may need a moment to load the file, and a file that is no readable picture would
    // leave this at false.
    ASSERT_TRUE(waitUntil([&] { return ann.property(QStringLiteral("Image"), QStringLiteral("hasImage")) == QLatin1String("true"); }));
    ann.grab(artifactsDir() + QStringLiteral("/process_picture_stored_in_background_full_dark.png"));
    ASSERT_TRUE(ann.click(QStringLiteral("Back")));
    // A wait for a control that has to vanish: each attempt asks for one millisecond and the outer
    // wait repeats until the answer is no.
    ASSERT_TRUE(waitUntil([&] { return !ann.waitForControl(QStringLiteral("Full image"), std::chrono::milliseconds(1)); }));
    ann.grab(artifactsDir() + QStringLiteral("/process_picture_stored_in_background_dark.png"));
}

// Starts the program with two files while a window runs, once beside a window that started
// normally and once beside one that followed a killed window. The second process must pass its
// files on and end, and the running window offers them for sharing.
TEST_F(DataFolderProcessTest, ASecondStartHandsItsFilesToTheRunningWindowAndEnds)
{
    const QString picture = file(QStringLiteral("holiday.png"));
    QImage image(1600, 900, QImage::Format_RGB32);
    image.fill(QColor(0x43, 0xa0, 0x47));
    ASSERT_TRUE(image.save(picture));
    const QString notes = file(QStringLiteral("notes.txt"));
    QFile text(notes);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("shopping list\n");
    // Closed so that the text is on the disk before another process reads it.
    text.close();

    const QString bobName = newUsername(QStringLiteral("bob"));
    E2ePeer bob(bobName, file(QStringLiteral("bob")));
    ASSERT_TRUE(bob.start(m_backend.url(), m_backend.anonKey())) << bob.log().right(4000).toStdString();
    MessengerProcess ann;
    ASSERT_NO_FATAL_FAILURE(startMessenger(ann, QStringLiteral("light")));
    ASSERT_NO_FATAL_FAILURE(yorv::test::onboardThroughWindow(ann, newUsername(QStringLiteral("ann"))));
    ASSERT_NO_FATAL_FAILURE(startConversation(ann, bobName));

    // Counts the rounds, because Ann's output keeps the log of the window killed in between. In
    // the light round each log line is expected once, in the dark round twice.
    int shares = 0;
    for (const QString& scheme : {QStringLiteral("light"), QStringLiteral("dark")}) {
        SCOPED_TRACE(scheme.toStdString());
        ++shares;
        if (scheme == QLatin1String("dark")) {
            // A window killed outright leaves its lock and socket behind; the
            // next start runs all the same.
            ann.killAbruptly();
            ASSERT_NO_FATAL_FAILURE(startMessenger(ann, scheme));
            ASSERT_TRUE(ann.waitForControl(QStringLiteral("Search conversations"), std::chrono::seconds(60)))
                << ann.output().right(6000).toStdString();
        }
        // As a file manager's "Open with" starts it while the window runs.
        const FolderRun second = runOnFolder(ann, {picture, notes}, std::chrono::seconds(30));
        // A second start that opened a window of its own would run on until the deadline of thirty
        // seconds and fail here.
        ASSERT_TRUE(second.finished) << "a second messenger kept running on the folder: " << second.output.toStdString();
        EXPECT_EQ(second.exitCode, 0) << second.output.toStdString();
        // Handing the files over is quick. A start that first waited long for the other process
        // would still exit with 0, so the time is checked as well.
        EXPECT_LT(second.elapsedMs, 15000);
        ASSERT_TRUE(ann.waitForControl(QStringLiteral("Share to conversations"), std::chrono::seconds(30)))
            << ann.output().right(6000).toStdString();
        EXPECT_TRUE(ann.waitForControl(QStringLiteral("Select a chat to send to")));
        // The window came forward with a usable list: Bob can be chosen as the receiver.
        ASSERT_TRUE(waitUntil([&] { return anyRowContains(ann.rows(QStringLiteral("Share to conversations")), bobName); }))
            << ann.rows(QStringLiteral("Share to conversations")).join(" | ").toStdString();
        // The log reaches us a while after the screen (and keeps the earlier runs').
        EXPECT_TRUE(waitUntil([&] {
            const QString output = ann.output();
            // Both files arrive, but one share takes only part of them, and the window logs the
            // rest as ignored. Comparing with the number of rounds also shows that no start was
            // handed over twice.
            return output.count(QStringLiteral("📤 SHARE: Received 2 shared file(s) while app running")) == shares
                   && output.count(QStringLiteral("further shared file(s) ignored")) == shares;
        })) << ann.output().right(8000).toStdString();
        ann.grab(artifactsDir() + QStringLiteral("/process_share_from_second_start_%1.png").arg(scheme),
                 QStringLiteral("Share to conversations"));
        // The screen is closed again, so that the next round, and the start without files after
        // the loop, do not find this one.
        ASSERT_TRUE(ann.click(QStringLiteral("Close")));
        ASSERT_TRUE(waitUntil([&] { return !ann.waitForControl(QStringLiteral("Share to conversations"), std::chrono::milliseconds(1)); }));
    }

    // A start without files only brings the window forward.
    const FolderRun bare = runOnFolder(ann, {}, std::chrono::seconds(30));
    // With no files to pass on, the second process still has to end and leave the folder to the
    // window.
    ASSERT_TRUE(bare.finished) << bare.output.toStdString();
    EXPECT_EQ(bare.exitCode, 0);
    EXPECT_TRUE(waitUntil([&] { return ann.output().contains(QStringLiteral("🪟 A later start handed over 0 file(s)")); }));
    // Waits a full second for a screen that should not come, after the log has shown that the
    // start was handled.
    EXPECT_FALSE(ann.waitForControl(QStringLiteral("Share to conversations"), std::chrono::seconds(1)));
}

// A run is in the middle of a download when the user opens the window. The run must let go, and
// when it ends it must not remove the partial file the window has meanwhile created under the very
// same name.
TEST_F(DataFolderProcessTest, AWakeUpRunDownloadingGivesTheDownloadToAWindowThatStartsAndLeavesItsFilesAlone)
{
    yorv::test::HoldingProxy proxy(quint16(QUrl(m_backend.url()).port()));
    E2ePeer bob(newUsername(QStringLiteral("bob")), file(QStringLiteral("bob")));
    MessengerProcess ann;
    const QString conversation = annAndBob(ann, bob, proxy.url());
    ASSERT_FALSE(conversation.isEmpty());
    // No process is left on the folder, so the photo has to be fetched by the run.
    ann.stop();

    // While no window runs a photo comes; the wake-up run's download of it
    // stops part of the way.
    proxy.holdAnswersTo(kMediaDownload, 8192);
    const QString photo = sendPhoto(bob, conversation);
    ASSERT_FALSE(photo.isEmpty());
    const QString part = partOf(ann.dataHome(), photo);
    // Kept as an object, unlike runOnFolder(), because the run has to be alive while the window
    // starts.
    FolderProcess run(ann, wakeUpFor(bob, conversation, photo));
    // The run first has to come up and synchronise before it downloads, hence the longer time.
    ASSERT_TRUE(waitUntil([&] { return heldPartWay(proxy, ann.dataHome(), photo); }, std::chrono::seconds(90)))
        << run.output().toStdString();

    // The window starts: the run stops its download and gives the queue up;
    // the window downloads the photo afresh under the same name.
    ASSERT_NO_FATAL_FAILURE(startMessenger(ann, QStringLiteral("light"), proxy.url()));
    // The proxy still holds media downloads, so the window's own download stops part of the way
    // too. That keeps its partial file on the disk at the moment the run ends.
    const FolderRun ended = run.finish(std::chrono::seconds(120));
    ASSERT_TRUE(ended.finished && ended.exitCode == 0) << ended.output.toStdString();
    EXPECT_TRUE(ended.output.contains(QStringLiteral("🪟 BACKGROUND: A window started - it takes the transfers over")))
        << ended.output.toStdString();
    // The run has to report that it stopped its transfers, not just that it noticed the window.
    EXPECT_TRUE(ended.output.contains(QStringLiteral("🔓 TRANSFERS: Transfers stopped"))) << ended.output.toStdString();
    // The run has ended and the window's partial download is still there.
    ASSERT_TRUE(waitUntil([&] { return heldPartWay(proxy, ann.dataHome(), photo); }, std::chrono::seconds(60)))
        << ann.output().right(6000).toStdString();

    proxy.release();
    ASSERT_NO_FATAL_FAILURE(expectPhotoShown(ann, ann.dataHome(), bob, photo));
    // The window would log this if its file had been taken away beneath the download.
    EXPECT_FALSE(ann.output().contains(QStringLiteral("the download cannot be kept")));
    ann.grab(artifactsDir() + QStringLiteral("/process_download_taken_from_wake_up_light.png"));
}

// Here the run has not come as far as a download: it still waits for the synchronisation's answer.
// The window must get the transfers at once and not only when that wait is over.
TEST_F(DataFolderProcessTest, AWakeUpRunStillSynchronisingGivesTheTransfersToAWindowThatStarts)
{
    yorv::test::HoldingProxy proxy(quint16(QUrl(m_backend.url()).port()));
    E2ePeer bob(newUsername(QStringLiteral("bob")), file(QStringLiteral("bob")));
    MessengerProcess ann;
    const QString conversation = annAndBob(ann, bob, proxy.url());
    ASSERT_FALSE(conversation.isEmpty());
    ann.stop();
    // Sent before the hold is set, so the photo is waiting on the backend when the run asks for
    // it.
    const QString photo = sendPhoto(bob, conversation);
    ASSERT_FALSE(photo.isEmpty());

    // The run's synchronisation gets no answer for now (it would wait up to
    // three times two minutes).
    proxy.holdAnswersTo("POST /functions/v1/sync-messages", 0);
    // With a limit of 0 not even the beginning of the answer gets through, so the run stays in its
    // synchronisation until the release.
    FolderProcess run(ann, wakeUpFor(bob, conversation, photo));
    // A held connection shows that the run has sent its request and is now waiting.
    ASSERT_TRUE(waitUntil([&] { return proxy.heldConnections() > 0; }, std::chrono::seconds(60))) << run.output().toStdString();
    ASSERT_TRUE(run.isRunning());

    // A window that starts meanwhile drives the transfers at once.
    ASSERT_NO_FATAL_FAILURE(startMessenger(ann, QStringLiteral("dark"), proxy.url()));
    // Two ways count: the window had to wait and then reported the take-over, or it got the
    // transfers straight away and logged no waiting at all.
    ASSERT_TRUE(waitUntil([&] {
        return ann.output().contains(QStringLiteral("✅ TRANSFERS: Took over the transfers"))
               || !ann.output().contains(QStringLiteral("⏳ TRANSFERS"));
    }, std::chrono::seconds(30))) << ann.output().right(6000).toStdString();
    // The synchronisation is still held, so the run cannot have finished; the take-over came from
    // the run giving way.
    EXPECT_TRUE(run.isRunning()) << "the window took over only when the run ended";
    EXPECT_TRUE(waitUntil([&] {
        return run.output().contains(QStringLiteral("🪟 BACKGROUND: A window started - it takes the transfers over"));
    })) << run.output().toStdString();

    // The run synchronises and stores the photo, leaving its download to the window.
    proxy.release();
    // The run is not cut short by the window: with the answer released it completes its
    // synchronisation and exits normally.
    const FolderRun ended = run.finish(std::chrono::seconds(120));
    ASSERT_TRUE(ended.finished && ended.exitCode == 0) << ended.output.toStdString();
    // Having given the transfers up, the run must not try to download the photo after all and fail
    // at it.
    EXPECT_FALSE(ended.output.contains(QStringLiteral("Failed to start download"))) << ended.output.toStdString();
    ASSERT_NO_FATAL_FAILURE(expectPhotoShown(ann, ann.dataHome(), bob, photo));
    ann.grab(artifactsDir() + QStringLiteral("/process_transfers_taken_from_synchronising_run_dark.png"));
}

// The run stores a photo after it has lost the transfers, so the window has to learn of a message
// it did not receive itself. Its own catch-up is held back as well, which leaves the hand-over
// between the two processes as the only way.
TEST_F(DataFolderProcessTest, APhotoARunStoresAfterTheWindowTookOverIsDownloadedByTheWindowAtOnce)
{
    yorv::test::HoldingProxy proxy(quint16(QUrl(m_backend.url()).port()));
    E2ePeer bob(newUsername(QStringLiteral("bob")), file(QStringLiteral("bob")));
    MessengerProcess ann;
    const QString conversation = annAndBob(ann, bob, proxy.url());
    ASSERT_FALSE(conversation.isEmpty());
    ann.stop();
    const QString photo = sendPhoto(bob, conversation);
    ASSERT_FALSE(photo.isEmpty());

    // The run's synchronisation and the window's own catch-up both wait for
    // their answers, so the run stores the photo while the window drives
    // and before the window could find it itself.
    const QByteArray runSync = "POST /functions/v1/sync-messages";
    // The beginning of the query by which the window looks for messages it has missed in its
    // conversations; "%2A" is an encoded "*".
    const QByteArray windowCatchUp = "GET /rest/v1/messages?select=%2A&conversation_id=in.";
    // Two separate holds, so that the run's answer can be released while the window's stays back.
    proxy.addAnswerHold(runSync);
    proxy.addAnswerHold(windowCatchUp);
    FolderProcess run(ann, wakeUpFor(bob, conversation, photo));
    // The run is waited for before the window starts, so this first held connection is the run's.
    ASSERT_TRUE(waitUntil([&] { return proxy.heldConnections() > 0; }, std::chrono::seconds(60))) << run.output().toStdString();
    ASSERT_NO_FATAL_FAILURE(startMessenger(ann, QStringLiteral("dark"), proxy.url()));
    ASSERT_TRUE(waitUntil([&] { return ann.output().contains(QStringLiteral("✅ TRANSFERS: Took over the transfers")); },
                          std::chrono::seconds(60)))
        << ann.output().right(6000).toStdString();
    // More than one held connection means that the window's catch-up now waits beside the run's
    // synchronisation. Only then is the order the test needs certain.
    ASSERT_TRUE(waitUntil([&] { return proxy.heldConnections() > 1; }, std::chrono::seconds(60)))
        << "the window's catch-up never asked" << ann.output().right(6000).toStdString();

    // Just the run goes on. A download the window starts from now on cannot come from its
    // catch-up, whose answer is still held.
    proxy.releaseAnswerHold(runSync);
    const FolderRun ended = run.finish(std::chrono::seconds(120));
    ASSERT_TRUE(ended.finished && ended.exitCode == 0) << ended.output.toStdString();
    // The run stores the message but leaves the file to the process that holds the transfers.
    EXPECT_TRUE(ended.output.contains(QStringLiteral("📥 Download of %1 left to the process that drives the transfers").arg(photo)))
        << ended.output.toStdString();

    // The window downloads it while its own catch-up still waits.
    EXPECT_TRUE(waitUntil([&] {
        // Checked on the disk and before the last release: the picture must be there while the
        // catch-up is still waiting.
        return QDir(ann.dataHome() + QStringLiteral("/cached_images")).exists(QStringLiteral("image_%1.jpg").arg(photo));
    }, std::chrono::seconds(60))) << ann.output().right(6000).toStdString();
    EXPECT_TRUE(ann.output().contains(QStringLiteral("📥 Starting the download of a message stored in the background: ") + photo))
        << ann.output().right(6000).toStdString();

    // The window needs its catch-up answered before it is used like an ordinary one.
    proxy.release();
    ASSERT_NO_FATAL_FAILURE(expectPhotoShown(ann, ann.dataHome(), bob, photo));
    ann.grab(artifactsDir() + QStringLiteral("/process_photo_stored_by_run_after_take_over_dark.png"));
}

// Closes a window in the middle of a download and starts another on the same folder at once. The
// closing process may not stop the new one from starting, nor remove the file that the new one
// downloads under the same name.
TEST_F(DataFolderProcessTest, AWindowClosedMidDownloadLeavesItToTheStartRightAfterIt)
{
    yorv::test::HoldingProxy proxy(quint16(QUrl(m_backend.url()).port()));
    E2ePeer bob(newUsername(QStringLiteral("bob")), file(QStringLiteral("bob")));
    MessengerProcess ann;
    const QString conversation = annAndBob(ann, bob, proxy.url());
    ASSERT_FALSE(conversation.isEmpty());
    proxy.holdAnswersTo(kMediaDownload, 8192);
    const QString photo = sendPhoto(bob, conversation);
    ASSERT_FALSE(photo.isEmpty());
    const QString part = partOf(ann.dataHome(), photo);
    ASSERT_TRUE(waitUntil([&] { return heldPartWay(proxy, ann.dataHome(), photo); }, std::chrono::seconds(60)))
        << ann.output().right(6000).toStdString();

    // The user closes the window and starts the messenger again at once,
    // while the closing process is still on its way out.
    ASSERT_TRUE(ann.closeWindow());
    // Once the socket file is gone, a new start no longer finds the old window through it,
    // although the old process may still be running.
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(ann.dataHome() + QStringLiteral("/messenger.socket")); }));
    // A second object, because the first is still needed to follow the closing process to its end.
    // The variable points it to the same data folder.
    MessengerProcess again;
    again.setEnvironment(QStringLiteral("YORV_DATA_HOME"), ann.dataHome());
    ASSERT_NO_FATAL_FAILURE(startMessenger(again, QStringLiteral("dark"), proxy.url()));
    // The control is asked for just once: startMessenger() has already seen an ordinary screen,
    // and this tells the reason should the start have failed all the same.
    EXPECT_FALSE(again.waitForControl(QStringLiteral("startup_failure"), std::chrono::milliseconds(1)))
        << again.text(QStringLiteral("startup_failure")).toStdString();
    // Waited for only after the new window is up, so the two processes can overlap. The old one
    // must end by itself with 0.
    EXPECT_EQ(ann.waitForExit(), 0) << ann.output().right(6000).toStdString();
    EXPECT_TRUE(ann.output().contains(QStringLiteral("🔓 TRANSFERS: Transfers stopped"))) << ann.output().right(6000).toStdString();

    // The new window downloads the photo afresh; the old one, gone, left its file alone.
    ASSERT_TRUE(waitUntil([&] { return heldPartWay(proxy, ann.dataHome(), photo); }, std::chrono::seconds(60)))
        << again.output().right(6000).toStdString();
    // The hold has been in place since before the first download, so the new window's download was
    // stopped part of the way as well and its file could be seen after the old process had ended.
    proxy.release();
    ASSERT_NO_FATAL_FAILURE(expectPhotoShown(again, ann.dataHome(), bob, photo));
    again.grab(artifactsDir() + QStringLiteral("/process_download_after_the_window_closed_dark.png"));
}

// Lock files and partial downloads outlive a process that ends without warning. The test leaves
// both kinds behind and expects the next run and the next window to start and to drive the
// transfers without waiting for an owner that is gone.
TEST_F(DataFolderProcessTest, AKilledRunAndLockFilesLeftByAPowerCutHoldNothing)
{
    yorv::test::HoldingProxy proxy(quint16(QUrl(m_backend.url()).port()));
    E2ePeer bob(newUsername(QStringLiteral("bob")), file(QStringLiteral("bob")));
    MessengerProcess ann;
    const QString conversation = annAndBob(ann, bob, proxy.url());
    ASSERT_FALSE(conversation.isEmpty());
    ann.killAbruptly();

    // A power cut leaves the lock files empty or holding what an older
    // version wrote, naming a process that lives (this test).
    const auto leave = [&](const QString& name, const QByteArray& contents) {
        // Replaces what the killed window left in the file. The contents reach the disk when the
        // file object is closed at the end of the call.
        QFile lock(ann.dataHome() + u'/' + name);
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
        lock.write(contents);
    };
    leave(QStringLiteral("messenger.lock"), QByteArray());
    // The process named here is this test, which is alive the whole time. A check that trusts the
    // number in the file would take the lock as held and wait.
    leave(QStringLiteral("transfer_driver.lock"),
          QByteArray::number(QCoreApplication::applicationPid()) + "\nyorv_messenger\n" + QSysInfo::machineHostName().toUtf8() + "\n");

    // A wake-up run drives the photo's download and is killed half-way.
    proxy.holdAnswersTo(kMediaDownload, 8192);
    // Ann's window was killed before, so the run is the only process that can fetch this photo.
    const QString photo = sendPhoto(bob, conversation);
    ASSERT_FALSE(photo.isEmpty());
    FolderProcess run(ann, wakeUpFor(bob, conversation, photo));
    ASSERT_TRUE(waitUntil([&] { return heldPartWay(proxy, ann.dataHome(), photo); },
                          std::chrono::seconds(90)))
        << run.output().toStdString();
    // The run has to have taken the transfers itself, in spite of the contents of the lock file.
    EXPECT_FALSE(run.output().contains(QStringLiteral("Another process drives the transfers"))) << run.output().toStdString();
    // Killed during the download: the partial file and the lock file now stem from a run that
    // could not release them.
    run.kill();

    // The window starts as usual and drives the transfers without waiting.
    ASSERT_NO_FATAL_FAILURE(startMessenger(ann, QStringLiteral("light"), proxy.url()));
    // The line is waited for first, because the check after it looks for a text that must be
    // missing and would pass too early on a log that is still short.
    ASSERT_TRUE(waitUntil([&] { return ann.output().contains(QStringLiteral("✅ BackgroundDownloadManager initialized")); }));
    // This line would mean that the window waits for another process to give the transfers up.
    EXPECT_FALSE(ann.output().contains(QStringLiteral("⏳ TRANSFERS"))) << ann.output().right(6000).toStdString();
    proxy.release();
    ASSERT_NO_FATAL_FAILURE(expectPhotoShown(ann, ann.dataHome(), bob, photo));
}

// Two runs overlap with no window about. The transfers belong to the first, so the second may only
// store its message and has to leave the download to the other.
TEST_F(DataFolderProcessTest, ASecondWakeUpRunWhileTheFirstDrivesHasItsDownloadDrivenByTheFirst)
{
    yorv::test::HoldingProxy proxy(quint16(QUrl(m_backend.url()).port()));
    E2ePeer bob(newUsername(QStringLiteral("bob")), file(QStringLiteral("bob")));
    MessengerProcess ann;
    const QString conversation = annAndBob(ann, bob, proxy.url());
    ASSERT_FALSE(conversation.isEmpty());
    ann.stop();

    // The first run drives the transfers; its download stops part of the way.
    proxy.holdAnswersTo(kMediaDownload, 8192);
    // This first photo keeps the driving run busy until the release; without the hold it could end
    // before the second run starts.
    const QString first = sendPhoto(bob, conversation);
    ASSERT_FALSE(first.isEmpty());
    FolderProcess driver(ann, wakeUpFor(bob, conversation, first));
    ASSERT_TRUE(waitUntil([&] { return heldPartWay(proxy, ann.dataHome(), first); },
                          std::chrono::seconds(90)))
        << driver.output().toStdString();

    // A second run starts meanwhile for another photo: it queues nothing,
    // and ends once the first has queued its download.
    const QString second = sendPhoto(bob, conversation);
    // The same picture as the first, but a message of its own with its own id and file names.
    ASSERT_FALSE(second.isEmpty());
    // The second run has to end while the first is still held, so this waits for it before
    // anything is released.
    const FolderRun overlapping = runOnFolder(ann, wakeUpFor(bob, conversation, second), std::chrono::seconds(150));
    ASSERT_TRUE(overlapping.finished && overlapping.exitCode == 0) << overlapping.output.toStdString();
    EXPECT_TRUE(overlapping.output.contains(QStringLiteral("Another process drives the transfers")))
        << overlapping.output.toStdString();
    // The first run must outlast the second: it has taken on a download that nobody else would
    // finish.
    EXPECT_TRUE(driver.isRunning()) << driver.output().toStdString();
    // The second run has ended and no window is open, so only the first run can have created this
    // file.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(partOf(ann.dataHome(), second)); }, std::chrono::seconds(60)))
        << driver.output().toStdString();

    // Both arrive through the first run, decrypted and acknowledged.
    proxy.release();
    const FolderRun ended = driver.finish(std::chrono::seconds(150));
    ASSERT_TRUE(ended.finished && ended.exitCode == 0) << ended.output.toStdString();
    // The driving run must wait for the download it took over as well as for its own.
    EXPECT_TRUE(ended.output.contains(QStringLiteral("✅ BACKGROUND: Every download has finished"))) << ended.output.toStdString();
    for (const QString& photo : {first, second}) {
        SCOPED_TRACE(photo.toStdString());
        EXPECT_TRUE(QDir(ann.dataHome() + QStringLiteral("/cached_images")).exists(QStringLiteral("image_%1.jpg").arg(photo)));
        // Only "delivered" is accepted here: no window has opened the conversation, so nothing has
        // been read.
        EXPECT_TRUE(waitUntil([&] { return backendStatus(bob, photo) == QLatin1String("delivered"); }));
    }
}

// A window that shows just its startup error still is a process on the folder. It must not keep
// hold of the transfers, or no photo would arrive while it stays open.
TEST_F(DataFolderProcessTest, AWindowWhoseStartFailedLeavesTheTransfersToWakeUpRuns)
{
    E2ePeer bob(newUsername(QStringLiteral("bob")), file(QStringLiteral("bob")));
    MessengerProcess ann;
    const QString conversation = annAndBob(ann, bob, m_backend.url());
    ASSERT_FALSE(conversation.isEmpty());
    ann.stop();

    // The window cannot start (no keychain) and stays open with the reason.
    ann.setEnvironment(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    // These variables are set on Ann's window alone. The run started below takes the environment
    // of the test, so it can reach the keychain that the window cannot.
    ann.setEnvironment(QStringLiteral("DISPLAY"), QString());
    // Started directly and not through startMessenger(), which waits for the sign-in screen or the
    // conversations; neither appears in a window that failed.
    ASSERT_TRUE(ann.start(m_backend.url(), m_backend.anonKey())) << ann.errorText().toStdString();
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("startup_failure"))) << ann.output().toStdString();

    // A wake-up run drives the transfers itself: the photo is downloaded,
    // decrypted and acknowledged while that window stays open.
    const QString photo = sendPhoto(bob, conversation);
    ASSERT_FALSE(photo.isEmpty());
    // The long deadline covers a whole wake-up: synchronising, downloading, decrypting and
    // acknowledging.
    const FolderRun run = runOnFolder(ann, wakeUpFor(bob, conversation, photo), std::chrono::seconds(170));
    ASSERT_TRUE(run.finished && run.exitCode == 0) << run.output.toStdString();
    EXPECT_FALSE(run.output.contains(QStringLiteral("Another process drives the transfers"))) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("✅ BACKGROUND: Every download has finished"))) << run.output.toStdString();
    EXPECT_TRUE(QDir(ann.dataHome() + QStringLiteral("/cached_images")).exists(QStringLiteral("image_%1.jpg").arg(photo)));
    EXPECT_EQ(backendStatus(bob, photo), QStringLiteral("delivered"));
    // Checked at the end, so it is certain that the run worked beside the window and not after it.
    EXPECT_TRUE(ann.isRunning());
    ann.grab(artifactsDir() + QStringLiteral("/process_failed_window_beside_a_driving_run_light.png"));
}

// Covers the two moments when a running messenger cannot show shared files right away: while it is
// still starting, when they must wait for it, and after its start failed, when they must be
// refused so that the second process can tell the user why.
TEST_F(DataFolderProcessTest, AStartWhileTheWindowStartsIsKeptAndOneAfterAFailedStartShowsItsOwnWindow)
{
    const QString picture = file(QStringLiteral("holiday.png"));
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(QColor(0x1e, 0x88, 0xe5));
    ASSERT_TRUE(image.save(picture));
    E2ePeer bob(newUsername(QStringLiteral("bob")), file(QStringLiteral("bob")));
    MessengerProcess ann;
    ASSERT_FALSE(annAndBob(ann, bob, m_backend.url()).isEmpty());
    ann.stop();

    // A start that comes while the window is still starting: the files
    // wait for the window and are offered once it is up.
    const QString socket = ann.dataHome() + QStringLiteral("/messenger.socket");
    // The wait below takes the file as the sign that the new window listens; the old one would
    // satisfy it at once.
    QFile::remove(socket);  // left by the window that was ended
    // Only starts the process and leaves connecting to its window to attach() below, so that
    // another start fits in between.
    ASSERT_TRUE(ann.launch(m_backend.url(), m_backend.anonKey(), QStringLiteral("light"))) << ann.errorText().toStdString();
    // Once the window holds the folder (it listens from then on).
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(socket); }, std::chrono::seconds(60))) << ann.output().toStdString();
    // Started as soon as the window can be reached but before the test has attached to it, so that
    // the files can arrive while it is still coming up.
    FolderProcess early(ann, {picture});
    ASSERT_TRUE(ann.attach()) << ann.errorText().toStdString();
    // The early start has to end with 0 even though the window may not have been ready for its
    // file.
    const FolderRun handed = early.finish(std::chrono::seconds(30));
    ASSERT_TRUE(handed.finished) << handed.output.toStdString();
    EXPECT_EQ(handed.exitCode, 0) << handed.output.toStdString();
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("Share to conversations"), std::chrono::seconds(60)))
        << ann.output().right(6000).toStdString();
    // The window is ended so that the same object can be started again with a broken keychain.
    ann.stop();

    // A window whose start failed (no keychain) refuses the files; the later
    // start says why in a window of its own.
    ann.setEnvironment(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    ann.setEnvironment(QStringLiteral("DISPLAY"), QString());
    // The failed window stays open through both rounds of the loop and keeps answering later
    // starts.
    ASSERT_TRUE(ann.start(m_backend.url(), m_backend.anonKey())) << ann.errorText().toStdString();
    ASSERT_TRUE(ann.waitForControl(QStringLiteral("startup_failure"))) << ann.output().toStdString();
    for (const QString& scheme : {QStringLiteral("light"), QStringLiteral("dark")}) {
        SCOPED_TRACE(scheme.toStdString());
        MessengerProcess later;
        // The later start gets the folder of the failed window but not its broken bus address, so
        // the reason it shows has to come from that window.
        later.setEnvironment(QStringLiteral("YORV_DATA_HOME"), ann.dataHome());
        later.setArguments({picture});
        ASSERT_TRUE(later.start(m_backend.url(), m_backend.anonKey(), scheme)) << later.errorText().toStdString();
        ASSERT_TRUE(later.waitForControl(QStringLiteral("startup_failure"))) << later.output().toStdString();
        const QString text = later.text(QStringLiteral("startup_failure"));
        // The message is a chain from the outer error to the inner one: the files were refused,
        // because the window could not start, because secure storage is missing.
        EXPECT_TRUE(text.contains(QStringLiteral("the running messenger refused the files: it could not start: ")))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("Secure storage unavailable"))) << text.toStdString();
        // Above the chain: what to install or start.
        EXPECT_TRUE(text.startsWith(QStringLiteral(
            "yorv messenger could not start.\n\nNo keychain service is running. yorv keeps your keys in the system keychain")))
            << text.toStdString();
        // Unlike a start whose files were taken, this one stays open, as its window is what shows
        // the reason.
        EXPECT_TRUE(later.isRunning());
        later.grab(artifactsDir() + QStringLiteral("/process_start_beside_a_failed_window_%1.png").arg(scheme));
    }
    // The refused picture must not turn up in the failed window either, so half a second is given
    // for it to appear.
    EXPECT_FALSE(ann.waitForControl(QStringLiteral("Share to conversations"), std::chrono::milliseconds(500)));
}

} // namespace
