#include "shell/single_instance.h"

#include "platform/app_folders.h"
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

namespace {

using yorv::test::waitUntil;

// The window's side of the hand-over, claimed on a folder of its own; a
// later start is played by a raw socket, so that every line it may send
// can be tried.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        yorv::platform::AppFolders::setOverride(m_home.path());
        QDir().mkpath(yorv::platform::AppFolders::documentsDir());
    }
    void TearDown() override
    {
        SingleInstance::release();
        yorv::platform::AppFolders::setOverride(QString());
    }

    static QString dataDir() { return yorv::platform::AppFolders::documentsDir(); }

    // Sends the bytes as a later start would and returns the answer line.
    static QJsonObject send(const QByteArray& bytes)
    {
        QLocalSocket socket;
        socket.connectToServer(SingleInstance::socketName(dataDir()));
        if (!waitUntil([&] { return socket.state() == QLocalSocket::ConnectedState; }))
            return {};
        socket.write(bytes);
        socket.flush();
        if (!waitUntil([&] { return socket.canReadLine() || socket.state() != QLocalSocket::ConnectedState; }))
            return {};
        return QJsonDocument::fromJson(socket.readLine()).object();
    }

    static QByteArray handOver(const QJsonArray& files)
    {
        return QJsonDocument(QJsonObject{{QStringLiteral("files"), files}}).toJson(QJsonDocument::Compact) + '\n';
    }

private:
    QTemporaryDir m_home;
};

TEST_F(SingleInstanceTest, TheFirstStartListensInsideTheFolderForThisUserOnly)
{
    // A socket file left by a messenger that was killed does not stop it.
    QFile leftOver(QDir(dataDir()).filePath(QStringLiteral("messenger.socket")));
    ASSERT_TRUE(leftOver.open(QIODevice::WriteOnly));
    leftOver.close();

    ASSERT_EQ(SingleInstance::claim({}), SingleInstance::Claim::primary);
    ASSERT_NE(SingleInstance::instance(), nullptr);
    EXPECT_FALSE(SingleInstance::isClaimedElsewhere());
    const QFileInfo socket(SingleInstance::socketName(dataDir()));
    EXPECT_EQ(socket.absolutePath(), QFileInfo(dataDir()).absoluteFilePath());
    EXPECT_EQ(socket.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
}

TEST_F(SingleInstanceTest, AWellFormedHandOverReachesTheWindow)
{
    ASSERT_EQ(SingleInstance::claim({}), SingleInstance::Claim::primary);
    QSignalSpy handed(SingleInstance::instance(), &SingleInstance::filesHandedOver);

    const QStringList files{QStringLiteral("/home/ann/holiday.png"), QStringLiteral("/home/ann/a file ü.txt")};
    EXPECT_TRUE(send(handOver(QJsonArray::fromStringList(files))).value(QStringLiteral("ok")).toBool());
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
    for (int i = 0; i <= SingleInstance::kMaxFiles; ++i)
        tooMany.append(QStringLiteral("/tmp/file%1").arg(i));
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
        {"no end of line for ever", QByteArray(SingleInstance::kMaxMessageBytes + 4096, 'x'),
         QStringLiteral("the message is too long")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject reply = send(c.line);
        EXPECT_FALSE(reply.value(QStringLiteral("ok")).toBool(true));
        EXPECT_EQ(reply.value(QStringLiteral("error")).toString(), c.problem);
    }
    // The listener still serves a sound hand-over afterwards.
    EXPECT_TRUE(send(handOver({QStringLiteral("/tmp/after.png")})).value(QStringLiteral("ok")).toBool());
    ASSERT_TRUE(waitUntil([&] { return handed.size() == 1; }));
    EXPECT_EQ(handed.at(0).at(0).toStringList(), QStringList{QStringLiteral("/tmp/after.png")});
}

} // namespace
