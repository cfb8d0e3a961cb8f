/*
 * Drives MediaBubbleActions::handle with a message row and an action name, then compares the
 * developer log, the notices and the calls made on the managers with what each media kind should
 * produce. The fixture puts its fake managers, file opener and log sink into process-wide slots
 * before a test and empties those slots afterwards. A test builds a message with row(), drops
 * earlier log lines with take(), calls handle, and takes the new lines for comparison. Cancels and
 * document saves are waited for, while retries and document opens are checked as soon as handle
 * returns.
 */
#include "platform/app_folders.h"
#include "platform/permissions.h"
#include "platform/platform_registry.h"
#include "plugins/permissions/desktop_permissions.h"
#include "screens/media/media_bubble_actions.h"
#include "services/media/background_download_manager.h"
#include "services/media/background_upload_manager.h"
#include "services/media/transfers/queued_download_manager.h"
#include "tests/app/widgets_messages/message_test_rows.h"
#include "tests/support/recording_file_opener.h"
#include "tests/support/wait.h"
#include "utils/logger.h"

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace yorv::test;

namespace {

// The id given to MediaBubbleActions as the user's own; row() uses it as sender for own messages,
// and kPeer for received ones.
const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");
// A media path that is an address and no local file, so a document carrying it can only be found
// through its cached copy.
const QString kRemote = QStringLiteral("http://127.0.0.1:9/storage/v1/object/public/media_files/x.enc");

// Managers that answer at once, or fail, and remember what they were asked.
class Uploads final : public BackgroundUploadManager {
public:
    QCoro::Task<std::optional<QString>> startMediaUpload(QJsonObject, QString, QString, QString, QString) override
    {
        // Returns at once with no result, so nothing is ever sent from these tests.
        co_return std::nullopt;
    }
    QCoro::Task<bool> cancelUpload(QString messageId) override
    {
        // The id is recorded before the failure is thrown, so failed cancels count in the totals a
        // test checks afterwards.
        cancelled.append(messageId);
        if (fails)
            throw std::runtime_error("queue gone");
        // False means the manager refused because the message is already on its way; a failure is
        // thrown instead, so the two cases stay distinct.
        co_return !tooLate;
    }
    // Recorded so that the retry test can tell whether the cancel mark was lifted, and for which
    // message.
    void clearCancelledFlag(QString messageId) override { cleared.append(messageId); }
    bool fails = false;
    bool tooLate = false;
    QStringList cancelled;
    QStringList cleared;
};

class Downloads final : public BackgroundDownloadManager {
public:
    QCoro::Task<std::optional<QString>> startMediaDownload(QJsonObject, QString, QString, QString) override
    {
        co_return std::nullopt;
    }
    // Has no result to refuse with, unlike cancelUpload: a download cancel either completes or
    // throws.
    QCoro::Task<void> cancelDownload(QString messageId) override
    {
        cancelled.append(messageId);
        // Inside a coroutine the exception is kept in the task and comes out where the task is
        // awaited. Its text must stay "queue gone", because the expected error lines end with it.
        if (fails)
            throw std::runtime_error("queue gone");
        // Keeps this a coroutine; with no co_return in the body it would be a plain function that
        // returns no task.
        co_return;
    }
    bool fails = false;
    QStringList cancelled;
};

// One captured log entry, cut down to the two parts the tests compare.
struct Line {
    QString text;
    int level;
};

class MediaActionLines : public ::testing::Test {
protected:
    struct Resend {
        QString id;
    };

    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Set before any action runs, so that cached documents are looked up under the temporary
        // folder and not in the user's own data.
        yorv::platform::AppFolders::setOverride(m_dir.filePath(QStringLiteral("data")));
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::FileOpener>(m_opener);
        yorv::platform::PlatformRegistry::instance().provide<yorv::platform::Permissions>(
            yorv::plugins::createSystemPermissions());
        BackgroundUploadManager::setInstance(m_uploads);
        BackgroundDownloadManager::setInstance(m_downloads);
        // The sink holds a pointer to this fixture, which is why TearDown has to replace it before
        // the fixture is destroyed.
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) { m_lines.append({entry.message, entry.level}); });
        QObject::connect(&m_actions, &MediaBubbleActions::notice, &m_window,
                         [this](const SnackNotice& notice) { m_notices.append(notice); });
    }

    void TearDown() override
    {
        // Comes first, so that nothing logged during the rest of the teardown reaches m_lines.
        Logger::setDeveloperLogSink({});
        BackgroundUploadManager::setInstance(nullptr);
        BackgroundDownloadManager::setInstance(nullptr);
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::FileOpener>();
        yorv::platform::PlatformRegistry::instance().remove<yorv::platform::Permissions>();
        yorv::platform::AppFolders::setOverride({});
    }

    // Own rows come from kMe with status "failed", received ones from kPeer with "delivered". The
    // default path names no existing file, and the PDF name and type are set for every kind, so a
    // test changes only the fields it depends on.
    Message row(const QString& type, bool own, const QString& path = QStringLiteral("/nowhere/file"))
    {
        Message m = messageRow(own ? kMe : kPeer, QString(), QDateTime::currentDateTime(), 1,
                               own ? QStringLiteral("failed") : QStringLiteral("delivered"), type);
        m.mediaPath = path;
        m.mediaDuration = 4000;
        m.originalFilename = QStringLiteral("report.pdf");
        m.mediaMimeType = QStringLiteral("application/pdf");
        return m;
    }

    // The texts logged since the last call, each with its level.
    QList<Line> take() { return std::exchange(m_lines, {}); }
    // Drops the levels, so that a whole sequence of lines can be compared in one expectation.
    static QStringList texts(const QList<Line>& lines)
    {
        QStringList out;
        for (const Line& line : lines)
            out.append(line.text);
        return out;
    }

    QTemporaryDir m_dir;
    std::shared_ptr<RecordingFileOpener> m_opener = std::make_shared<RecordingFileOpener>();
    std::shared_ptr<Uploads> m_uploads = std::make_shared<Uploads>();
    std::shared_ptr<Downloads> m_downloads = std::make_shared<Downloads>();
    QWidget m_window;
    QList<Resend> m_resends;
    // Members are built in the order they are declared, so m_window must stay above this one,
    // whose constructor receives its address. The resend callback sends nothing: it only notes the
    // message id and ignores the mode.
    MediaBubbleActions m_actions{&m_window,
                                 [this](const Message& message, MediaBubbleActions::ResendMode) {
                                     m_resends.append({message.id});
                                 },
                                 kMe};
    QList<SnackNotice> m_notices;
    QList<Line> m_lines;
};

// Each kind's cancel taps say what was tapped, what is being done and, once
// the manager has done it, that it is done; a manager that fails says so at
// error level instead.
TEST_F(MediaActionLines, CancelTapsLogTheKindsOwnLines)
{
    // One button tap: the message kind and side, the action name passed to handle, and the lines
    // expected when the cancel succeeds.
    struct Case {
        const char* type;
        bool own;
        const char* action;
        QStringList lines; // "%1" is the id
    };
    // An own image is the odd one out: its upload cancel logs no separate tap line, so it expects
    // two lines where the other five cases expect three.
    const QList<Case> cases{
        {"image", true, "cancelUpload",
         {"🚫 IMAGE BUBBLE: Cancelling upload for %1", "✅ IMAGE BUBBLE: Upload cancelled for %1"}},
        {"image", false, "cancelDownload",
         {"🚫 IMAGE BUBBLE: Cancel button tapped for %1", "🚫 IMAGE BUBBLE: Cancelling download for %1",
          "✅ IMAGE BUBBLE: Download cancelled for %1"}},
        {"video", true, "cancelUpload",
         {"🚫 VIDEO BUBBLE: Cancel upload tapped for %1", "🚫 VIDEO BUBBLE: Cancelling upload for %1",
          "✅ VIDEO BUBBLE: Upload cancelled for %1"}},
        {"video", false, "cancelDownload",
         {"🚫 VIDEO BUBBLE: Cancel button tapped for %1", "🚫 VIDEO BUBBLE: Cancelling download for %1",
          "✅ VIDEO BUBBLE: Download cancelled for %1"}},
        {"document", true, "cancelUpload",
         {"🚫 DOCUMENT BUBBLE: Cancel upload tapped for %1", "🚫 DOCUMENT BUBBLE: Cancelling upload for %1",
          "✅ DOCUMENT BUBBLE: Upload cancelled for %1"}},
        {"document", false, "cancelDownload",
         {"🚫 DOCUMENT BUBBLE: Cancel button tapped for %1", "🚫 DOCUMENT BUBBLE: Cancelling download for %1",
          "✅ DOCUMENT BUBBLE: Download cancelled for %1"}},
    };
    // The whole table runs twice, first with managers that succeed and then with managers that
    // throw.
    for (const bool failing : {false, true}) {
        m_uploads->fails = failing;
        m_downloads->fails = failing;
        for (const Case& c : cases) {
            const std::string where = std::string(c.type) + " " + c.action + (failing ? " failing" : "");
            const Message m = row(QString::fromLatin1(c.type), c.own);
            // Empties the log, so that lines from the previous case cannot count towards this one.
            take();
            m_actions.handle(m, QString::fromLatin1(c.action));
            QStringList expected;
            for (const QString& line : c.lines)
                expected.append(line.arg(m.id));
            // A failure changes only the last line; the lines for the tap and the start of the
            // cancel are logged either way.
            if (failing) {
                // Takes the second and third words of the line. For "✅ IMAGE BUBBLE: Upload
                // cancelled for ..." that is "IMAGE BUBBLE:", which makes the expected line "❌
                // IMAGE BUBBLE: Failed to cancel upload: queue gone".
                const QString word = expected.last().section(QLatin1Char(' '), 1, 2);
                expected.last() = QStringLiteral("❌ %1 Failed to cancel %2: queue gone")
                                      .arg(word, QString::fromLatin1(c.action) == QLatin1String("cancelUpload")
                                                     ? QStringLiteral("upload")
                                                     : QStringLiteral("download"));
            }
            // Waits for at least the expected number, so a surplus line ends the wait too and
            // shows up in the comparison below.
            ASSERT_TRUE(waitUntil([&] { return m_lines.size() >= expected.size(); })) << where;
            const QList<Line> lines = take();
            EXPECT_EQ(texts(lines), expected) << where;
            // Only the closing line has its level checked, as it is the one that differs between
            // success and failure.
            EXPECT_EQ(lines.last().level, failing ? Logger::kErrorLevel : Logger::kInfoLevel) << where;
        }
    }
    // Three own kinds in two passes make six; the failing pass counts because the fake records the
    // id before it throws. The downloads add up the same way.
    EXPECT_EQ(m_uploads->cancelled.size(), 6);
    EXPECT_EQ(m_downloads->cancelled.size(), 6);
}

// A cancel the manager refuses, the message's row being on its way already,
// says so in the log and in a notice, and never that it was cancelled.
TEST_F(MediaActionLines, ACancelRefusedOnceTheRowIsSentSaysTheMessageIsSent)
{
    m_uploads->tooLate = true;
    const Message m = row(QStringLiteral("image"), true);
    // Clears whatever was logged while the message was being built.
    take();
    m_actions.handle(m, QStringLiteral("cancelUpload"));
    // The log is read straight after this wait, so the "Too late" line has to be written no later
    // than the notice appears.
    ASSERT_TRUE(waitUntil([&] { return !m_notices.isEmpty(); }));
    // The full list is compared, so an added "Upload cancelled" line would fail the test.
    EXPECT_EQ(texts(take()), (QStringList{QStringLiteral("🚫 IMAGE BUBBLE: Cancelling upload for ") + m.id,
                                          QStringLiteral("⏭️ IMAGE BUBBLE: Too late to cancel, already sending: ") + m.id}));
    EXPECT_EQ(m_notices.takeFirst().text, QStringLiteral("Already sent - it can no longer be cancelled"));
}

// A picture or a voice note sent again says so in its own words; without
// its file it stops at an error line, before the cancel mark or the send.
TEST_F(MediaActionLines, RetrySendSaysItsKindAndStopsWithoutAFile)
{
    struct Case {
        const char* type;
        QString path;
        QStringList lines;
        int errorAt; // the index of the line at error level, -1 for none
        bool sends;
    };
    // Only image and voice have a case without a file. Their second line carries no id, which the
    // loop that fills in the ids has to allow for.
    const QList<Case> cases{
        {"image", QStringLiteral("/nowhere/p.jpg"), {"🔄 IMAGE BUBBLE: Retrying send from beginning for %1"}, -1, true},
        {"image", QString(), {"🔄 IMAGE BUBBLE: Retrying send from beginning for %1", "❌ Cannot retry: No image path"}, 1,
         false},
        {"voice", QStringLiteral("/nowhere/v.m4a"), {"🔄 VOICE BUBBLE: Retry send tapped for %1"}, -1, true},
        {"voice", QString(), {"🔄 VOICE BUBBLE: Retry send tapped for %1", "❌ Cannot retry: No audio path"}, 1, false},
        {"video", QStringLiteral("/nowhere/v.mp4"), {"🔄 VIDEO BUBBLE: Retry send tapped for %1"}, -1, true},
        {"document", QStringLiteral("/nowhere/d.pdf"), {"🔄 DOCUMENT BUBBLE: Retry send tapped for %1"}, -1, true},
    };
    for (const Case& c : cases) {
        const std::string where = std::string(c.type) + (c.path.isEmpty() ? " without a file" : "");
        Message m = row(QString::fromLatin1(c.type), true);
        // An empty path in the table stands for a message with no media path at all, not for one
        // holding an empty string.
        m.mediaPath = c.path.isEmpty() ? std::nullopt : std::optional<QString>(c.path);
        m_resends.clear();
        m_uploads->cleared.clear();
        take();
        m_actions.handle(m, QStringLiteral("retrySend"));
        // Taken without waiting: the retry must have logged its lines and called the resend by the
        // time handle returns.
        const QList<Line> lines = take();
        QStringList expected;
        for (const QString& line : c.lines)
            expected.append(line.contains(QLatin1String("%1")) ? line.arg(m.id) : line);
        EXPECT_EQ(texts(lines), expected) << where;
        for (qsizetype i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines.at(i).level, i == c.errorAt ? Logger::kErrorLevel : Logger::kInfoLevel) << where;
        // The resend and the clearing of the cancel mark go together: both happen once for this
        // message, or neither does when the file is missing.
        EXPECT_EQ(m_resends.size(), c.sends ? 1 : 0) << where;
        EXPECT_EQ(m_uploads->cleared, c.sends ? QStringList{m.id} : QStringList{}) << where;
    }
}

// A received document opens from the copy its download left, and saves
// from it; without one the save says where it looked and why it fails.
TEST_F(MediaActionLines, ADocumentIsLookedUpInItsCacheAndTheLookUpIsLogged)
{
    Message m = row(QStringLiteral("document"), false, kRemote);
    // The name comes from the same function the download manager uses, so the test follows its
    // naming scheme instead of repeating it.
    const auto [folder, file] = QueuedDownloadManager::localName(m.type, m.id, m.originalFilename);
    const QString cached = QDir(yorv::platform::AppFolders::subfolder(folder)).filePath(file);

    m_actions.handle(m, QStringLiteral("saveDocument"));
    ASSERT_TRUE(waitUntil([&] { return !m_notices.isEmpty(); }));
    // takeFirst also empties the list, which the last check of this test needs in order to show
    // that opening raised no notice.
    EXPECT_EQ(m_notices.takeFirst().text, QStringLiteral("Failed to save document: Could not access document cache"));
    QStringList lines = texts(take());
    EXPECT_TRUE(lines.contains(QStringLiteral("🔍 DOCUMENT BUBBLE: Looking for cached document at: ") + cached));
    EXPECT_TRUE(lines.contains(QStringLiteral("❌ DOCUMENT BUBBLE: Document not cached locally yet: ") + cached));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("❌ DOCUMENT BUBBLE: Error checking cache: Document not downloaded yet. Feature coming soon.")));

    // QFile creates no directories, so the folder must exist by now for this open to succeed.
    QFile copy(cached);
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.write("%PDF-1.7");
    // Closing writes the bytes out before the document is opened from this path.
    copy.close();
    m_actions.handle(m, QStringLiteral("openDocument"));
    lines = texts(take());
    EXPECT_TRUE(lines.contains(QStringLiteral("🔍 DOCUMENT BUBBLE: Checking for cached document at: ") + cached));
    EXPECT_TRUE(lines.contains(QStringLiteral("✅ DOCUMENT BUBBLE: Found cached document, opening directly")));
    // Exactly one open, of the cached file and not of the remote address the message still
    // carries.
    EXPECT_EQ(m_opener->opened, QStringList{cached});
    EXPECT_TRUE(m_notices.isEmpty());
}

// Opening an own document whose file has gone offers the save instead of
// failing silently.
TEST_F(MediaActionLines, AnOwnDocumentWithoutItsFileOffersTheSave)
{
    // The path lies in the temporary folder but no file is ever created there.
    const Message m = row(QStringLiteral("document"), true, m_dir.filePath(QStringLiteral("gone.pdf")));
    Message sent = m;
    // row() marks own messages as failed, so the copy is changed to one that was uploaded and read
    // before it is opened.
    sent.status = QStringLiteral("read");
    sent.uploadStatus = QStringLiteral("completed");
    m_actions.handle(sent, QStringLiteral("openDocument"));
    const QStringList lines = texts(take());
    EXPECT_TRUE(lines.contains(QStringLiteral("❌ Failed to open document: File not found")))
        << lines.join(QLatin1Char('\n')).toStdString();
    // The box is already there when handle returns, so it must be shown without blocking; one that
    // ran its own event loop would hold the test inside handle.
    auto* dialog = m_window.findChild<QMessageBox*>(QStringLiteral("open_document_dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Open Document"));
    // Declines the offer, after which nothing may have been opened.
    dialog->reject();
    EXPECT_TRUE(m_opener->opened.isEmpty());
}

} // namespace
