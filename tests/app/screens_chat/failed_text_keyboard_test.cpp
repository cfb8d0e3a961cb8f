// A failed own text sent again from the keyboard alone: the row's menu
// offers "Send again" beside Copy and Delete, screen readers find the entry
// by its name, and choosing it goes the way of the bubble's SEND chip and
// sends the text once, however often it is chosen while the send runs.

#include "chat_screen_fixture.h"

#include "tests/support/artifacts.h"
#include "tests/support/wait.h"
#include "theme/app_theme.h"
#include "utils/logger.h"
#include "utils/uuid.h"
#include "widgets/composer/message_input.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/message_list/message_list_model.h"
#include "widgets/message_list/message_list_view.h"

#include <QAccessible>
#include <QJsonObject>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QMutex>
#include <QMutexLocker>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTest>

#include <algorithm>

using yorv::test::ChatScreenTest;
using yorv::test::runTask;
using yorv::test::waitUntil;
using namespace std::chrono_literals;

namespace {

// Log lines as they are written, from any thread, until it goes.
class LogLines {
public:
    LogLines()
    {
        Logger::setDeveloperLogSink([this](const DeveloperLogEntry& entry) {
            QMutexLocker lock(&m_mutex);
            m_lines.append(entry.message);
        });
    }
    ~LogLines() { Logger::setDeveloperLogSink({}); }
    int count(const QString& line) const
    {
        QMutexLocker lock(&m_mutex);
        return static_cast<int>(m_lines.count(line));
    }

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
};

QWidget* focused()
{
    return QApplication::focusWidget();
}

QMenu* shownMenu()
{
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

QStringList entriesOf(QMenu* menu)
{
    QStringList out;
    for (QAction* action : menu->actions())
        out.append(action->text());
    return out;
}

// What a screen reader finds in the menu: its items' names.
QStringList accessibleNamesOf(QMenu* menu)
{
    QStringList out;
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(menu);
    if (!face)
        return out;
    for (int i = 0; i < face->childCount(); ++i)
        if (QAccessibleInterface* child = face->child(i))
            out.append(child->text(QAccessible::Name));
    return out;
}

class FailedTextKeyboardTest : public ChatScreenTest {
protected:
    void TearDown() override
    {
        *engineSignedIn = true;
        ChatScreenTest::TearDown();
        AppTheme::apply(AppTheme::lightTheme());
    }

    // An own text stored as failed, as an earlier run of the program left it.
    QString storeFailed(const QString& chatId, const QString& text)
    {
        const QString id = Uuid::generateV4();
        MessagesCompanion row = messagesInsert(id, chatId, meId(), QStringLiteral("text"), QStringLiteral("failed"),
                                               QStringLiteral("{}"), QStringLiteral("[]"), QStringLiteral("[]"));
        row.content = text;
        const DateTime now = DateTime::nowUtc();
        row.createdAt = now;
        row.updatedAt = now;
        row.sequenceNumber = now.millisecondsSinceEpoch();
        runTask(database->sendMessage(row));
        return id;
    }

    // Typed and sent from the keyboard while the engine refuses: the entry
    // stays on screen as failed, under its temporary id.
    void typeWhileRefused(ChatScreen& screen, const QString& text)
    {
        *engineSignedIn = false;
        auto* field = screen.composer()->findChild<QPlainTextEdit*>();
        ASSERT_NE(field, nullptr);
        field->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(waitUntil([&] { return focused() == field; }));
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
        ASSERT_TRUE(waitUntil([&] { return failedRow(screen, text) >= 0; }));
        ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
        *engineSignedIn = true;
    }

    static int failedRow(const ChatScreen& screen, const QString& text)
    {
        const MessageListModel* model = screen.messageList()->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            const Message& m = model->messageAt(row);
            if (m.content == text && m.status == QLatin1String("failed"))
                return row;
        }
        return -1;
    }

    // Shift+Tab from wherever the focus is until it reaches the message list.
    static void backtabToTheList(ChatScreen& screen)
    {
        MessageItemView* list = screen.messageList()->listView();
        for (int presses = 0; presses < 12 && focused() != list; ++presses)
            QTest::keyClick(focused() ? focused() : &screen, Qt::Key_Backtab, Qt::ShiftModifier);
        ASSERT_EQ(focused(), list);
    }

    // End goes to the newest row, Up from there to the row; Return opens
    // its menu.
    static QMenu* openMenuOf(MessageItemView* list, int row)
    {
        QTest::keyClick(list, Qt::Key_End);
        for (int up = list->model()->rowCount() - 1 - row; up > 0; --up)
            QTest::keyClick(list, Qt::Key_Up);
        EXPECT_EQ(list->currentIndex().row(), row);
        QTest::keyClick(list, Qt::Key_Return);
        QMenu* menu = nullptr;
        waitUntil([&] { return (menu = shownMenu()) != nullptr && menu->isVisible(); });
        return menu;
    }

    // Down to the entry, then Return.
    static void chooseByKeys(QMenu* menu, const QString& entry)
    {
        const qsizetype index = entriesOf(menu).indexOf(entry);
        ASSERT_GE(index, 0) << entry.toStdString();
        for (qsizetype step = 0; step <= index; ++step)
            QTest::keyClick(menu, Qt::Key_Down);
        ASSERT_NE(menu->activeAction(), nullptr);
        ASSERT_EQ(menu->activeAction()->text(), entry);
        QTest::keyClick(menu, Qt::Key_Return);
    }

    // The screen with the menu laid over it where it opened.
    static void grabWithMenu(ChatScreen& screen, QMenu* menu, const QString& name)
    {
        QImage picture = screen.grab().toImage();
        QPainter painter(&picture);
        painter.drawPixmap(screen.mapFromGlobal(menu->mapToGlobal(QPoint(0, 0))), menu->grab());
        painter.end();
        picture.save(QDir(yorv::test::artifactsDir()).filePath(name));
    }
};

TEST_F(FailedTextKeyboardTest, SendAgainFromTheRowsMenuSendsAFailedTextOnce)
{
    struct Case {
        const char* name;
        bool stored; // a stored row; otherwise an entry the engine never stored
        bool dark;
    };
    const Case cases[] = {
        {"stored_light", true, false},
        {"stored_dark", true, true},
        {"unstored_light", false, false},
        {"unstored_dark", false, true},
    };
    const QString chatId = directChat();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppTheme::apply(c.dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        // The suite's accounts share the conversation with earlier tests.
        const qsizetype remoteBefore = backendMessages(chatId).size();
        const QString text = QStringLiteral("try again ") + QString::fromLatin1(c.name);
        const QString storedId = c.stored ? storeFailed(chatId, text) : QString();
        auto screen = open({QStringLiteral("Peer Person"), chatId, peerId()});
        screen->activateWindow();
        ASSERT_TRUE(waitUntil([&] { return screen->isActiveWindow(); }));
        ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }));
        if (!c.stored) {
            ASSERT_NO_FATAL_FAILURE(typeWhileRefused(*screen, text));
        }
        ASSERT_TRUE(waitUntil([&] { return failedRow(*screen, text) >= 0; }));
        const Message failed = screen->messageList()->model()->messageAt(failedRow(*screen, text));
        EXPECT_TRUE(screen->messageList()->model()
                        ->data(screen->messageList()->model()->index(failedRow(*screen, text)), Qt::AccessibleTextRole)
                        .toString()
                        .endsWith(QStringLiteral(", failed to send")));

        screen->composer()->findChild<QPlainTextEdit*>()->setFocus(Qt::TabFocusReason);
        ASSERT_NO_FATAL_FAILURE(backtabToTheList(*screen));
        MessageItemView* list = screen->messageList()->listView();
        QMenu* menu = openMenuOf(list, failedRow(*screen, text));
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(entriesOf(menu), (QStringList{QStringLiteral("Send again"), QStringLiteral("Copy"),
                                                QStringLiteral("Delete")}));
        EXPECT_TRUE(accessibleNamesOf(menu).contains(QStringLiteral("Send again")));
        grabWithMenu(*screen, menu, QStringLiteral("failed_text_menu_%1.png").arg(QString::fromLatin1(c.name)));

        LogLines log;
        ASSERT_NO_FATAL_FAILURE(chooseByKeys(menu, QStringLiteral("Send again")));
        EXPECT_EQ(log.count(QStringLiteral("🔄 TEXT BUBBLE: Retry send tapped for ") + failed.id), 1);
        // Asked again at once, before the first send has got anywhere: a
        // stored row still reads failed and is chosen again from its menu;
        // an entry that has already made way for its send is asked through
        // the SEND it had handed over. Nothing more goes out.
        const bool stillFailed = failedRow(*screen, text) == list->currentIndex().row();
        if (c.stored) {
            ASSERT_TRUE(stillFailed);
        }
        if (stillFailed) {
            menu = openMenuOf(list, failedRow(*screen, text));
            ASSERT_NE(menu, nullptr);
            ASSERT_NO_FATAL_FAILURE(chooseByKeys(menu, QStringLiteral("Send again")));
        } else {
            emit screen->messageList()->resendRequested(failed);
        }
        EXPECT_EQ(log.count(QStringLiteral("⏭️ RETRY: %1 is being sent again already").arg(failed.id)), 1);

        const auto storedWithText = [&] {
            QList<Message> rows;
            for (const Message& row : storedMessages(chatId))
                if (row.content == text)
                    rows.append(row);
            return rows;
        };
        ASSERT_TRUE(waitUntil([&] {
            const QList<Message> rows = storedWithText();
            return rows.size() == 1 && rows.first().status == QLatin1String("sent");
        }, 30s));
        ASSERT_TRUE(waitUntil([] { return ChatScreen::runningTasks() == 0; }, 30s));
        const Message sent = storedWithText().first();
        if (c.stored)
            EXPECT_EQ(sent.id, storedId);
        else
            EXPECT_TRUE(Uuid::isVersion4(sent.id));
        EXPECT_EQ(storedWithText().size(), 1);
        const QJsonArray remote = backendMessages(chatId);
        EXPECT_EQ(remote.size(), remoteBefore + 1);
        EXPECT_EQ(std::count_if(remote.begin(), remote.end(),
                                [&](const QJsonValue& row) {
                                    return row.toObject().value(QStringLiteral("id")).toString() == sent.id;
                                }),
                  1);

        // Sent, the row's menu no longer offers it.
        ASSERT_TRUE(waitUntil([&] { return failedRow(*screen, text) < 0 && !screen->displayedMessages().isEmpty(); }));
        list->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(waitUntil([&] { return screen->messageList()->model()->rowOfId(sent.id) >= 0; }));
        menu = openMenuOf(list, screen->messageList()->model()->rowOfId(sent.id));
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(entriesOf(menu), (QStringList{QStringLiteral("Copy"), QStringLiteral("Delete")}));
        menu->close();
        screen.reset();
        runTask(database->customStatement(QStringLiteral("DELETE FROM messages")));
    }
}

} // namespace
