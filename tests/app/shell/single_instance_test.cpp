/*
 * Exercises both sides of SingleInstance's hand-over with real locks, Unix sockets and files in a
 * temporary data folder. Some tests claim the folder in this process, feed it raw lines through
 * send() and watch the answer and the filesHandedOver signal. Others let OtherWindow or a forked
 * child hold the folder and call claim() as the later start. The claimed instance and the folder
 * override are shared by the whole process, so SetUp sets the override before anything is claimed,
 * and TearDown releases the claim before it resets the override.
 */
#include "shell/single_instance.h"

#include "platform/app_folders.h"
#include "platform/file_lock.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using yorv::platform::FileLock;
using yorv::test::waitUntil;

// Builds the address for the raw socket calls, which Qt plays no part in. A path longer than
// sun_path would be cut short, so callers need a data folder with a short path.
sockaddr_un socketAddress(const QByteArray& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most size - 1 bytes are copied into the zeroed array, so the path stays null-terminated
    // whatever its length.
    std::memcpy(address.sun_path, path.constData(), std::min<size_t>(size_t(path.size()), sizeof(address.sun_path) - 1));
    return address;
}

// One line from a raw connection, or what came before it closed or the
// deadline passed.
QByteArray readLine(int connection, int deadlineMs)
{
    QByteArray line;
    char byte = 0;
    pollfd wanted{connection, POLLIN, 0};
    // The newline test comes first, so a finished line does not wait for more input. The deadline
    // applies to each wait for a byte, not to the line as a whole. Reading byte by byte leaves
    // whatever follows the newline unread.
    while (!line.endsWith('\n') && ::poll(&wanted, 1, deadlineMs) > 0 && ::read(connection, &byte, 1) == 1)
        line.append(byte);
    return line;
}

// Another window on the data folder, as a later start meets it: it holds
// the folder's lock and listens on its socket on a thread of its own, so
// that it answers while claim() blocks this one. Each connection gets the
// scripted answer; an empty answer means it closes as a window does: no
// answer, no listener, and the folder free a moment later.
class OtherWindow {
public:
    // The lock is taken before the socket is bound, the order in which a window comes to own its
    // folder. The path is unlinked first because bind() fails on a name that already exists. A
    // failed step shows up in isListening(), which tests assert before they rely on the window.
    OtherWindow(const QString& dataDir, QByteArray answer)
        : m_path(QFile::encodeName(SingleInstance::socketName(dataDir))), m_answer(std::move(answer))
    {
        FileLock::Attempt attempt = FileLock::tryTake(SingleInstance::lockPath(dataDir));
        m_lock = std::move(attempt.lock);
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = socketAddress(m_path);
        ::unlink(m_path.constData());
        m_listening = m_lock && ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0
                      && ::listen(m_listener, 8) == 0;
        // Started last, because serve() uses the listener, the lock and the answer set up above.
        m_thread = std::thread([this] { serve(); });
    }
    // The thread is joined before the listener is touched, since serve() may be using or closing
    // it until then. The folder's lock, if still held, goes with the members afterwards.
    ~OtherWindow()
    {
        m_stop = true;
        m_thread.join();
        closeListener();
    }

    // Needs no mutex: the value is written before the thread starts and stays unchanged after
    // that.
    bool isListening() const { return m_listening; }
    // Every line a later start sent.
    QList<QByteArray> received()
    {
        // serve() appends from its own thread, so the list is copied out under the mutex.
        std::lock_guard guard(m_mutex);
        return m_received;
    }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd wanted{m_listener, POLLIN, 0};
            // The short poll timeout lets the loop notice m_stop within about 20 ms when nobody
            // connects. The descriptor is -1 once a closing window has shut its listener.
            if (m_listener < 0 || ::poll(&wanted, 1, 20) <= 0)
                continue;
            const int connection = ::accept(m_listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            const QByteArray line = readLine(connection, 5000);
            {
                // Recorded before any answer or close, so when claim() returns on either of them,
                // received() already holds the line.
                std::lock_guard guard(m_mutex);
                m_received.append(line);
            }
            if (m_answer.isEmpty()) {
                // Closing: it stops listening, then its process ends.
                closeListener();
                ::close(connection);
                std::lock_guard guard(m_mutex);
                // Freed after the listener and the connection are gone. The later start therefore
                // sees the connection end without an answer while the folder may still be locked,
                // and has to cope with that gap.
                m_lock.reset();
                continue;
            }
            // A start that stops reading early is no fault of the window's.
            [[maybe_unused]] const ssize_t sent =
                ::send(connection, m_answer.constData(), size_t(m_answer.size()), MSG_NOSIGNAL);
            ::close(connection);
        }
    }
    void closeListener()
    {
        // Makes a second call harmless. After a closing answer the later start may already listen
        // on the same path, and the destructor's call would otherwise unlink that new socket.
        if (m_listener < 0)
            return;
        ::close(m_listener);
        ::unlink(m_path.constData());
        m_listener = -1;
    }

    QByteArray m_path;
    // Sent as it stands, so it must carry its own newline if the reader is to see a complete line.
    // Empty selects the closing behaviour.
    QByteArray m_answer;
    std::unique_ptr<FileLock> m_lock;
    int m_listener = -1;
    bool m_listening = false;
    // Atomic because the destructor sets it while serve() reads it on the other thread.
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    // Guarded by m_mutex.
    QList<QByteArray> m_received;
    std::thread m_thread;
};

// The window's side of the hand-over, claimed on a folder of its own; a
// later start is played by a raw socket, so that every line it may send
// can be tried.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        // Must come before dataDir() is used, which reads the folder through this override.
        yorv::platform::AppFolders::setOverride(m_home.path());
        QDir().mkpath(yorv::platform::AppFolders::documentsDir());
    }
    void TearDown() override
    {
        // The instance outlives a single test, so without this the next one would start with the
        // folder of the previous one still claimed.
        SingleInstance::release();
        yorv::platform::AppFolders::setOverride(QString());
    }

    static QString dataDir() { return yorv::platform::AppFolders::documentsDir(); }

    // Sends the bytes as a later start would and returns the answer line.
    static QJsonObject send(const QByteArray& bytes)
    {
        QLocalSocket socket;
        socket.connectToServer(SingleInstance::socketName(dataDir()));
        // A failed connection yields an empty object, in which "ok" is missing. Tests of success
        // read it with a default of false and tests of refusal with a default of true, so both
        // fail on it instead of passing by accident.
        if (!waitUntil([&] { return socket.state() == QLocalSocket::ConnectedState; }))
            return {};
        socket.write(bytes);
        socket.flush();
        // A disconnect also ends the wait, because the window may answer and close at once. A line
        // that arrived before the close can still be read from the buffer.
        if (!waitUntil([&] { return socket.canReadLine() || socket.state() != QLocalSocket::ConnectedState; }))
            return {};
        return QJsonDocument::fromJson(socket.readLine()).object();
    }

    // Compact output matters: indented JSON contains line breaks, and the first of them would end
    // the message early. The object has no id, which the window accepts.
    static QByteArray handOver(const QJsonArray& files)
    {
        return QJsonDocument(QJsonObject{{QStringLiteral("files"), files}}).toJson(QJsonDocument::Compact) + '\n';
    }

private:
    // Each test gets its own fixture and so its own folder, deleted after TearDown has let go of
    // the lock and socket in it.
    QTemporaryDir m_home;
};

TEST_F(SingleInstanceTest, TheFirstStartListensInsideTheFolderForThisUserOnly)
{
    // A socket file left by a messenger that was killed does not stop it.
    QFile leftOver(QDir(dataDir()).filePath(QStringLiteral("messenger.socket")));
    // An ordinary empty file is enough to occupy the name, which makes a plain bind() fail until
    // it is removed.
    ASSERT_TRUE(leftOver.open(QIODevice::WriteOnly));
    leftOver.close();

    ASSERT_EQ(SingleInstance::claim({}), SingleInstance::Claim::primary);
    ASSERT_NE(SingleInstance::instance(), nullptr);
    // The process's own claim does not count as elsewhere here. FileLock::isHeldElsewhere differs:
    // tests below show it reporting a lock that this same process holds.
    EXPECT_FALSE(SingleInstance::isClaimedElsewhere());
    const QFileInfo socket(SingleInstance::socketName(dataDir()));
    EXPECT_EQ(socket.absolutePath(), QFileInfo(dataDir()).absoluteFilePath());
    // Masks out the owner's bits and expects nothing left: neither the group nor others may read
    // or write the socket.
    EXPECT_EQ(socket.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
}

TEST_F(SingleInstanceTest, AWellFormedHandOverReachesTheWindow)
{
    ASSERT_EQ(SingleInstance::claim({}), SingleInstance::Claim::primary);
    QSignalSpy handed(SingleInstance::instance(), &SingleInstance::filesHandedOver);

    // The second name holds a space and a non-ASCII letter, so that it proves the path survives
    // JSON encoding and decoding unchanged.
    const QStringList files{QStringLiteral("/home/ann/holiday.png"), QStringLiteral("/home/ann/a file ü.txt")};
    EXPECT_TRUE(send(handOver(QJsonArray::fromStringList(files))).value(QStringLiteral("ok")).toBool());
    // The answer and the signal are separate events, so the signal is waited for even after "ok"
    // has arrived.
    ASSERT_TRUE(waitUntil([&] { return handed.size() == 1; }));
    EXPECT_EQ(handed.at(0).at(0).toStringList(), files);

    // No files: the window only comes forward.
    EXPECT_TRUE(send(handOver({})).value(QStringLiteral("ok")).toBool());
    ASSERT_TRUE(waitUntil([&] { return handed.size() == 2; }));
    EXPECT_TRUE(handed.at(1).at(0).toStringList().isEmpty());
}

TEST_F(SingleInstanceTest, AHandOverThatIsNotOneIsRefusedAndReachesNothing)
{
    ASSERT_EQ(SingleInstance::claim({}), SingleInstance::Claim::primary);
    QSignalSpy handed(SingleInstance::instance(), &SingleInstance::filesHandedOver);

    QJsonArray tooMany;
    // The <= makes kMaxFiles + 1 entries, the smallest count that must be refused. The huge id
    // below is likewise one character over its limit, and the huge path is a slash plus
    // kMaxPathLength letters.
    for (int i = 0; i <= SingleInstance::kMaxFiles; ++i)
        tooMany.append(QStringLiteral("/tmp/file%1").arg(i));
    // Each row pairs a line with the exact error text expected. The last row has no newline at
    // all, so its refusal has to come from the length alone, before any line is complete.
    const struct {
        const char* name;
        QByteArray line;
        QString problem;
    } cases[] = {
        {"not JSON", "files please\n", QStringLiteral("not a hand-over")},
        {"an array", "[\"/tmp/a\"]\n", QStringLiteral("not a hand-over")},
        {"files not a list", "{\"files\":\"/tmp/a\"}\n", QStringLiteral("not a hand-over")},
        {"a number for a file", handOver({42}), QStringLiteral("a file is not an absolute path")},
        {"a relative path", handOver({QStringLiteral("../../etc/passwd")}), QStringLiteral("a file is not an absolute path")},
        {"an empty path", handOver({QString()}), QStringLiteral("a file is not an absolute path")},
        {"a file address", handOver({QStringLiteral("file:///tmp/a")}), QStringLiteral("a file is not an absolute path")},
        {"a huge path", handOver({QStringLiteral("/") + QString(SingleInstance::kMaxPathLength, QLatin1Char('a'))}),
         QStringLiteral("a file is not an absolute path")},
        {"too many files", handOver(tooMany), QStringLiteral("too many files")},
        {"an id that is a number", "{\"id\":7,\"files\":[]}\n", QStringLiteral("not a hand-over")},
        {"an empty id", "{\"id\":\"\",\"files\":[]}\n", QStringLiteral("not a hand-over")},
        {"a huge id", QJsonDocument(QJsonObject{{QStringLiteral("id"), QString(SingleInstance::kMaxIdLength + 1, u'7')},
                                                {QStringLiteral("files"), QJsonArray()}})
                              .toJson(QJsonDocument::Compact) + '\n',
         QStringLiteral("not a hand-over")},
        {"no end of line for ever", QByteArray(SingleInstance::kMaxMessageBytes + 4096, 'x'),
         QStringLiteral("the message is too long")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject reply = send(c.line);
        // The default of true makes a missing or non-boolean "ok" fail the check, so the window
        // must say false outright.
        EXPECT_FALSE(reply.value(QStringLiteral("ok")).toBool(true));
        EXPECT_EQ(reply.value(QStringLiteral("error")).toString(), c.problem);
    }
    // The listener still serves a sound hand-over afterwards.
    EXPECT_TRUE(send(handOver({QStringLiteral("/tmp/after.png")})).value(QStringLiteral("ok")).toBool());
    // The spy has been attached since before the first case, so a count of one also shows that
    // none of the refused lines raised the signal.
    ASSERT_TRUE(waitUntil([&] { return handed.size() == 1; }));
    EXPECT_EQ(handed.at(0).at(0).toStringList(), QStringList{QStringLiteral("/tmp/after.png")});
}

TEST_F(SingleInstanceTest, HandOversWhileTheWindowStartsWaitForItsFirstReceiver)
{
    ASSERT_EQ(SingleInstance::claim({}), SingleInstance::Claim::primary);
    // Nothing takes them yet: the window is still starting.
    const QStringList first{QStringLiteral("/home/ann/first.png")};
    const QStringList second{QStringLiteral("/home/ann/second.txt")};
    EXPECT_TRUE(send(handOver(QJsonArray::fromStringList(first))).value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(send(handOver(QJsonArray::fromStringList(second))).value(QStringLiteral("ok")).toBool());
    // Starts at 2 because the first and second hand-overs already wait, which brings the total to
    // exactly kMaxWaiting.
    for (int i = 2; i < SingleInstance::kMaxWaiting; ++i)
        ASSERT_TRUE(send(handOver({QStringLiteral("/tmp/more%1").arg(i)})).value(QStringLiteral("ok")).toBool());
    // Beyond what it keeps, a start is told to try later.
    const QJsonObject tooMany = send(handOver({QStringLiteral("/tmp/one-too-many")}));
    EXPECT_FALSE(tooMany.value(QStringLiteral("ok")).toBool(true));
    EXPECT_EQ(tooMany.value(QStringLiteral("error")).toString(), QStringLiteral("the window is still starting"));

    // Connecting the spy is what releases the waiting hand-overs. They must arrive in the order
    // they were sent, and without the one that was turned away.
    QSignalSpy handed(SingleInstance::instance(), &SingleInstance::filesHandedOver);
    ASSERT_TRUE(waitUntil([&] { return handed.size() == SingleInstance::kMaxWaiting; }));
    EXPECT_EQ(handed.at(0).at(0).toStringList(), first);
    EXPECT_EQ(handed.at(1).at(0).toStringList(), second);
    // From now on they go straight to the receiver.
    EXPECT_TRUE(send(handOver({QStringLiteral("/tmp/later")})).value(QStringLiteral("ok")).toBool());
    ASSERT_TRUE(waitUntil([&] { return handed.size() == SingleInstance::kMaxWaiting + 1; }));
    EXPECT_EQ(handed.last().at(0).toStringList(), QStringList{QStringLiteral("/tmp/later")});
}

TEST_F(SingleInstanceTest, AStartThatAsksAgainAfterASlowAnswerIsOfferedOnce)
{
    ASSERT_EQ(SingleInstance::claim({}), SingleInstance::Claim::primary);
    QSignalSpy handed(SingleInstance::instance(), &SingleInstance::filesHandedOver);
    // Built by hand because handOver() adds no id, and the id is what lets the window recognise a
    // repeat.
    const QByteArray line = QJsonDocument(QJsonObject{{QStringLiteral("id"), QStringLiteral("start-1")},
                                                      {QStringLiteral("files"), QJsonArray{QStringLiteral("/tmp/a")}}})
                                .toJson(QJsonDocument::Compact) + '\n';
    EXPECT_TRUE(send(line).value(QStringLiteral("ok")).toBool());
    // The repeat is answered "ok" as well, so a start that missed the first answer can end
    // normally, but it raises no second signal.
    EXPECT_TRUE(send(line).value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(send(handOver({QStringLiteral("/tmp/b")})).value(QStringLiteral("ok")).toBool());
    // The hand-over of /tmp/b marks the end of the sequence: three lines answered, two signals, a
    // then b. Had the repeat been offered, a would also stand in second place.
    ASSERT_TRUE(waitUntil([&] { return handed.size() == 2; }));
    EXPECT_EQ(handed.at(0).at(0).toStringList(), QStringList{QStringLiteral("/tmp/a")});
    EXPECT_EQ(handed.at(1).at(0).toStringList(), QStringList{QStringLiteral("/tmp/b")});
}

TEST_F(SingleInstanceTest, AWindowWhoseStartFailedRefusesHandOversWithTheReason)
{
    ASSERT_EQ(SingleInstance::claim({}), SingleInstance::Claim::primary);
    // Accepted and kept, as no receiver is connected yet. The refusal that follows must drop it
    // too, or the spy attached afterwards would receive it.
    EXPECT_TRUE(send(handOver({QStringLiteral("/tmp/early.png")})).value(QStringLiteral("ok")).toBool());
    SingleInstance::instance()->refuseHandOvers(QStringLiteral("Secure storage unavailable"));

    QSignalSpy handed(SingleInstance::instance(), &SingleInstance::filesHandedOver);
    const QJsonObject reply = send(handOver({QStringLiteral("/tmp/late.png")}));
    EXPECT_FALSE(reply.value(QStringLiteral("ok")).toBool(true));
    EXPECT_EQ(reply.value(QStringLiteral("error")).toString(), QStringLiteral("it could not start: Secure storage unavailable"));
    // Nothing is offered by a window that cannot show it.
    QCoreApplication::processEvents();
    // There is no event to wait for when nothing should happen, so pending events are run once
    // before the check.
    EXPECT_TRUE(handed.isEmpty());
}

// Background runs leave the transfers only to a window whose start-up got
// as far as the transfers, never to one that failed, and the window's claim
// is what they ask about, never the folder's lock itself.
TEST_F(SingleInstanceTest, OnlyAWindowThatMeansToDriveTheTransfersClaimsThem)
{
    ASSERT_EQ(SingleInstance::claim({}), SingleInstance::Claim::primary);
    // A lock file separate from the folder's, so a window can hold the folder without claiming the
    // transfers.
    const QString transfers = SingleInstance::transfersLockPath(dataDir());
    EXPECT_FALSE(FileLock::isHeldElsewhere(transfers)) << "holding the folder claims no transfers yet";

    SingleInstance::instance()->claimTransfers();
    EXPECT_TRUE(FileLock::isHeldElsewhere(transfers));
    // Asking took nothing: the window's own locks stay as they were.
    EXPECT_TRUE(FileLock::isHeldElsewhere(SingleInstance::lockPath(dataDir())));
    // The attempt comes from the same process and still fails: the lock conflicts between two
    // holders within one process. The tests rely on this to play both sides without a second
    // process.
    EXPECT_EQ(FileLock::tryTake(transfers).outcome, FileLock::Outcome::heldElsewhere);

    // Refusing hand-overs also gives up the transfers, so that background runs can drive them
    // again.
    SingleInstance::instance()->refuseHandOvers(QStringLiteral("Secure storage unavailable"));
    EXPECT_FALSE(FileLock::isHeldElsewhere(transfers));
    // A failed window never claims them again, though it keeps the folder.
    SingleInstance::instance()->claimTransfers();
    EXPECT_FALSE(FileLock::isHeldElsewhere(transfers));
    EXPECT_TRUE(FileLock::isHeldElsewhere(SingleInstance::lockPath(dataDir())));

    SingleInstance::release();
    EXPECT_FALSE(FileLock::isHeldElsewhere(SingleInstance::lockPath(dataDir())));
}

TEST_F(SingleInstanceTest, AClosingWindowStopsListeningBeforeItFreesTheFolder)
{
    ASSERT_EQ(SingleInstance::claim({}), SingleInstance::Claim::primary);
    const QString socket = SingleInstance::socketName(dataDir());
    ASSERT_TRUE(QFileInfo::exists(socket));
    // Takes the socket file away but keeps the lock. A later start then finds nobody to talk to
    // and a folder still in use, the same order OtherWindow follows when it closes.
    SingleInstance::instance()->stopListening();
    EXPECT_FALSE(QFileInfo::exists(socket));
    QLocalSocket later;
    later.connectToServer(socket);
    EXPECT_FALSE(later.waitForConnected(5000));
    // This error means that the path no longer exists, as opposed to a socket file left behind
    // with no listener.
    EXPECT_EQ(later.error(), QLocalSocket::ServerNotFoundError);
    // Still its folder until the process lets it go.
    EXPECT_TRUE(FileLock::isHeldElsewhere(SingleInstance::lockPath(dataDir())));
    SingleInstance::release();
    EXPECT_FALSE(FileLock::isHeldElsewhere(SingleInstance::lockPath(dataDir())));
}

TEST_F(SingleInstanceTest, AFolderTooLongForASocketAddressStillHoldsItsSocket)
{
    // The two added folders contribute 1 + 60 + 1 + 60 = 122 characters, more than the 108 bytes
    // of sun_path on Linux, however short the temporary folder's own path is.
    const QString deep = dataDir() + QStringLiteral("/") + QString(60, u'd') + QStringLiteral("/") + QString(60, u'e');
    ASSERT_TRUE(QDir().mkpath(deep));
    yorv::platform::AppFolders::setOverride(deep);
    ASSERT_GT(QFile::encodeName(SingleInstance::socketName(deep)).size(), qsizetype(sizeof(sockaddr_un::sun_path)));
    // Where an address too long once sent the socket.
    const QStringList elsewhere{QDir::tempPath(), qEnvironmentVariable("XDG_RUNTIME_DIR"),
                                QStringLiteral("/tmp/runtime-%1").arg(qEnvironmentVariable("USER"))};
    const auto socketsElsewhere = [&] {
        // QDir::System is needed for sockets to be listed; QDir::Files alone leaves them out.
        QStringList found;
        for (const QString& folder : elsewhere)
            if (!folder.isEmpty())
                found += QDir(folder).entryList({QStringLiteral("yorv_messenger*")}, QDir::System | QDir::Files);
        return found;
    };
    // Compared with a second listing after the claim, so that sockets already lying in these
    // shared folders do not fail the test.
    const QStringList before = socketsElsewhere();

    ASSERT_EQ(SingleInstance::claim({}), SingleInstance::Claim::primary);
    QSignalSpy handed(SingleInstance::instance(), &SingleInstance::filesHandedOver);
    struct stat status {};
    // stat() takes the full path without trouble, because the short limit applies to socket
    // addresses and not to file paths.
    ASSERT_EQ(::stat(QFile::encodeName(SingleInstance::socketName(deep)).constData(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 077, 0u);
    EXPECT_EQ(socketsElsewhere(), before);

    // Reached through the folder, as a later start reaches it.
    const int folder = ::open(QFile::encodeName(deep).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    QLocalSocket socket;
    // The kernel resolves the descriptor to the deep folder, so the address stays short: with
    // descriptor 7 it is 32 characters.
    socket.connectToServer(QStringLiteral("/proc/self/fd/%1/messenger.socket").arg(folder));
    // The folder's descriptor has to stay open until the connection stands, since the address
    // leads through it.
    ASSERT_TRUE(waitUntil([&] { return socket.state() == QLocalSocket::ConnectedState; }));
    ::close(folder);
    socket.write(handOver({QStringLiteral("/tmp/deep.png")}));
    ASSERT_TRUE(waitUntil([&] { return handed.size() == 1; }));
    EXPECT_EQ(handed.at(0).at(0).toStringList(), QStringList{QStringLiteral("/tmp/deep.png")});
}

TEST_F(SingleInstanceTest, AWindowOnAFolderOthersMayEnterDoesNotListen)
{
    // Mode 0755 lets the group and others enter. The claim still succeeds, so the window runs on
    // its lock alone and later starts find no socket.
    ASSERT_EQ(::chmod(QFile::encodeName(dataDir()).constData(), 0755), 0);
    ASSERT_EQ(SingleInstance::claim({}), SingleInstance::Claim::primary);
    EXPECT_FALSE(QFileInfo::exists(SingleInstance::socketName(dataDir())));
}

// The later start's side: another window holds the folder.
TEST_F(SingleInstanceTest, ALaterStartHandsItsFilesOverAsAbsolutePathsAndEnds)
{
    OtherWindow window(dataDir(), "{\"ok\":true}\n");
    ASSERT_TRUE(window.isListening());
    QString failure;
    const QString relative = QStringLiteral("holiday.png");
    EXPECT_EQ(SingleInstance::claim({relative, QStringLiteral("file:///tmp/a%20b.txt")}, &failure),
              SingleInstance::Claim::handedOver)
        << failure.toStdString();
    // A start that has handed its files over must not leave an instance behind, as it is about to
    // end.
    EXPECT_EQ(SingleInstance::instance(), nullptr);
    ASSERT_EQ(window.received().size(), 1);
    const QJsonObject sent = QJsonDocument::fromJson(window.received().first()).object();
    // Without an id a repeated request could not be told from a new one.
    EXPECT_FALSE(sent.value(QStringLiteral("id")).toString().isEmpty());
    EXPECT_EQ(sent.value(QStringLiteral("files")).toArray(),
              (QJsonArray{QFileInfo(relative).absoluteFilePath(), QStringLiteral("/tmp/a b.txt")}));
}

TEST_F(SingleInstanceTest, ALaterStartThatMeetsAClosingWindowTakesTheFolderOnceItIsFree)
{
    OtherWindow window(dataDir(), QByteArray());
    ASSERT_TRUE(window.isListening());
    QString failure;
    // The window read the files but closed without answering, so the start cannot count them as
    // delivered. It has to wait for the lock and become the window itself.
    EXPECT_EQ(SingleInstance::claim({QStringLiteral("/tmp/photo.png")}, &failure), SingleInstance::Claim::primary)
        << failure.toStdString();
    ASSERT_NE(SingleInstance::instance(), nullptr);
    // One line only: after the unanswered attempt the start did not send its files a second time.
    EXPECT_EQ(window.received().size(), 1);
    // It listens in its turn.
    QSignalSpy handed(SingleInstance::instance(), &SingleInstance::filesHandedOver);
    EXPECT_TRUE(send(handOver({QStringLiteral("/tmp/next.png")})).value(QStringLiteral("ok")).toBool());
    ASSERT_TRUE(waitUntil([&] { return handed.size() == 1; }));
}

TEST_F(SingleInstanceTest, ALaterStartRefusedByTheWindowSaysWhyInPlainBoundedText)
{
    const QString longReason(5000, u'x');
    // Only a JSON true counts as acceptance, so "true" as text, 1 and unreadable answers all end
    // as refusals with an empty reason. The reason of 5000 letters is cut to 1000, and markup
    // passes through as plain characters. The last answer is 262144 bytes without a newline, and
    // claim() must still come to an end.
    const struct {
        const char* name;
        QByteArray answer;
        QString failure;
    } cases[] = {
        {"a refusal", "{\"ok\":false,\"error\":\"it could not start: no keychain\"}\n",
         QStringLiteral("the running messenger refused the files: it could not start: no keychain")},
        {"a refusal without a reason", "{\"ok\":false}\n", QStringLiteral("the running messenger refused the files: ")},
        {"ok as a text", "{\"ok\":\"true\"}\n", QStringLiteral("the running messenger refused the files: ")},
        {"ok as a number", "{\"ok\":1}\n", QStringLiteral("the running messenger refused the files: ")},
        {"not JSON", "yes please\n", QStringLiteral("the running messenger refused the files: ")},
        {"a reason of markup", "{\"ok\":false,\"error\":\"<img src=x>\"}\n",
         QStringLiteral("the running messenger refused the files: <img src=x>")},
        {"a huge reason", QJsonDocument(QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), longReason}})
                                  .toJson(QJsonDocument::Compact) + '\n',
         QStringLiteral("the running messenger refused the files: ") + longReason.left(1000)},
        {"an answer without an end", QByteArray(256 * 1024, '{'), QStringLiteral("the running messenger refused the files: ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case. The previous one has been destroyed by then, which stopped its
        // thread and freed the lock and the socket path.
        OtherWindow window(dataDir(), c.answer);
        ASSERT_TRUE(window.isListening());
        QString failure;
        EXPECT_EQ(SingleInstance::claim({QStringLiteral("/tmp/a.png")}, &failure), SingleInstance::Claim::failed);
        EXPECT_EQ(failure, c.failure);
        // Exactly one line shows that a refusal is final and is not followed by another try.
        EXPECT_EQ(window.received().size(), 1);
    }
}

TEST_F(SingleInstanceTest, ALaterStartSendsNothingWhereOthersMayEnterOrAnotherUserListens)
{
    {
        // A folder others may enter: the start neither connects nor waits.
        OtherWindow window(dataDir(), "{\"ok\":true}\n");
        // Changed after the window is already listening, so the folder's mode is the one reason
        // for the start to hold back.
        ASSERT_EQ(::chmod(QFile::encodeName(dataDir()).constData(), 0750), 0);
        QString failure;
        EXPECT_EQ(SingleInstance::claim({QStringLiteral("/tmp/a.png")}, &failure), SingleInstance::Claim::failed);
        EXPECT_EQ(failure, QStringLiteral("the data folder is not the user's alone"));
        EXPECT_TRUE(window.received().isEmpty());
        // Back to the owner alone, or the second half would fail on the mode before the listener's
        // owner is looked at.
        ASSERT_EQ(::chmod(QFile::encodeName(dataDir()).constData(), 0700), 0);
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "a listener of another user needs a process that can change its user";
    // A listener that another user's process opened on the socket's place.
    auto lock = FileLock::tryTake(SingleInstance::lockPath(dataDir())).lock;
    // Held here so that claim() finds the folder taken and turns to the socket instead of becoming
    // the window.
    ASSERT_NE(lock, nullptr);
    const QByteArray path = QFile::encodeName(SingleInstance::socketName(dataDir()));
    // Path and address are prepared before the fork, because building them in the child would need
    // more than system calls.
    const sockaddr_un address = socketAddress(path);
    // The child reports two bytes through it: 'r' once it listens, then 'y' or 'n' for whether it
    // received any data.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here on.
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::unlink(path.constData());
        // The order matters. The socket is bound while still root, as the folder is closed to
        // other users; the group is changed before the user, which afterwards would no longer be
        // permitted; and listen() comes last because Linux records the listener's credentials at
        // that call.
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::setgid(65534) != 0
            || ::setuid(65534) != 0 || ::listen(listener, 1) != 0)
            ::_exit(1);
        const char ready = 'r';
        if (::write(report[1], &ready, 1) != 1)
            ::_exit(1);
        const int connection = ::accept(listener, nullptr, nullptr);
        char buffer[256];
        pollfd wanted{connection, POLLIN, 0};
        // poll() also returns when the other end hangs up, and read() then gives 0. That and three
        // seconds of silence both count as nothing heard.
        const ssize_t got = ::poll(&wanted, 1, 3000) > 0 ? ::read(connection, buffer, sizeof(buffer)) : 0;
        const char heard = got > 0 ? 'y' : 'n';
        ::_exit(::write(report[1], &heard, 1) == 1 ? 0 : 1);
    }
    ::close(report[1]);
    char ready = 0;
    // Blocks until the child listens, so claim() cannot come too early. With this process's write
    // end closed, a child that fails ends the read with 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(report[0], &ready, 1), 1);
    QString failure;
    EXPECT_EQ(SingleInstance::claim({QStringLiteral("/tmp/secret.pdf")}, &failure), SingleInstance::Claim::failed);
    EXPECT_EQ(failure, QStringLiteral("a process of another user listens on this data folder"));
    char heard = 0;
    // The child's verdict is read after claim() has returned, so it covers everything that start
    // sent.
    ASSERT_EQ(::read(report[0], &heard, 1), 1);
    EXPECT_EQ(heard, 'n') << "the files were sent to another user's process";
    ::close(report[0]);
    // The child is collected so that it does not linger as a zombie, and its socket file is
    // removed because it outlives the process that bound it.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::unlink(path.constData());
}

} // namespace
