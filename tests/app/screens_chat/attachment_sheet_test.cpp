// The composer's attachment sheets: a click outside closes them, a click on
// them does not, and a sheet never outlives the composer that opened it.
#include "tests/support/artifacts.h"
#include "tests/support/wait.h"
#include "theme/app_theme.h"
#include "widgets/composer/message_input.h"
#include "widgets/modal_sheet.h"

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

using yorv::test::artifactsDir;
using yorv::test::waitUntil;

namespace {

// A window with a conversation screen whose composer sits at its foot, as
// the conversation shows it.
class AttachmentSheetTest : public ::testing::Test {
public:
    void SetUp() override
    {
        window.resize(480, 720);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new QWidget(&window);
        screenLayout = new QVBoxLayout(screen);
        screenLayout->setContentsMargins(0, 0, 0, 0);
        screenLayout->addStretch(1);
        layout->addWidget(screen);
        composer = makeComposer(QStringLiteral("message_input_c1"));
        screenLayout->addWidget(composer);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override { AppTheme::apply(AppTheme::lightTheme()); }

    MessageInput* makeComposer(const QString& key)
    {
        MessageInput::Callbacks callbacks;
        callbacks.onSendImage = [this](QString) { ++sends; };
        callbacks.onSendVideo = [this](QString) { ++sends; };
        callbacks.onSendDocument = [this](QString, QString, QString) { ++sends; };
        callbacks.onNotice = [this](QString text) { notices.append(text); };
        return new MessageInput(key, &document, std::move(callbacks), screen);
    }

    // The sheet shown now, if any.
    ModalSheet* sheet() const
    {
        for (ModalSheet* shown : window.findChildren<ModalSheet*>(QStringLiteral("attachment_sheet")))
            if (shown->isVisible() && !shown->hasEnded())
                return shown;
        return nullptr;
    }

    QToolButton* control(const QString& name) const
    {
        for (QToolButton* button : window.findChildren<QToolButton*>())
            if (button->accessibleName() == name && button->isVisible())
                return button;
        return nullptr;
    }

    // The add button of the composer, then the tiles named, one after the other.
    void openSheet(MessageInput* input, const QStringList& tiles = {})
    {
        QToolButton* add = nullptr;
        for (QToolButton* button : input->findChildren<QToolButton*>())
            if (button->accessibleName() == QStringLiteral("Add attachment"))
                add = button;
        ASSERT_NE(add, nullptr);
        add->click();
        ASSERT_TRUE(waitUntil([&] { return sheet() != nullptr; }));
        for (const QString& tile : tiles) {
            QPointer<ModalSheet> before = sheet();
            ASSERT_NE(control(tile), nullptr) << tile.toStdString();
            control(tile)->click();
            ASSERT_TRUE(waitUntil([&] { return sheet() != nullptr && sheet() != before; }));
        }
    }

    // A click where the window's point is, delivered to the widget on top there.
    void clickAt(const QPoint& point)
    {
        QWidget* target = window.childAt(point);
        ASSERT_NE(target, nullptr);
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(&window, point));
    }

    QWidget window;
    QWidget* screen = nullptr;
    QVBoxLayout* screenLayout = nullptr;
    QTextDocument document;
    MessageInput* composer = nullptr;
    int sends = 0;
    QStringList notices;
};

} // namespace

TEST_F(AttachmentSheetTest, AClickOutsideEachSheetClosesItAndAClickOnItDoesNot)
{
    struct Case {
        const char* name;
        QStringList tiles;
        QString title;
    };
    const Case cases[] = {
        {"attachment sheet", {}, QString()},
        {"photo sheet", {QStringLiteral("Photo")}, QStringLiteral("Select Photo")},
        {"video sheet", {QStringLiteral("Video")}, QStringLiteral("Select Video")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(openSheet(composer, c.tiles));
        ModalSheet* shown = sheet();
        if (!c.title.isEmpty()) {
            EXPECT_EQ(shown->accessibleName(), c.title);
        }
        // It covers the window and its panel sits at the foot, over the composer.
        EXPECT_EQ(shown->geometry(), window.rect());
        const QRect panel = shown->panel()->geometry();
        EXPECT_EQ(panel.bottom(), window.rect().bottom());
        const QRect under(composer->mapTo(&window, QPoint(0, 0)), composer->size());
        EXPECT_LE(std::abs(panel.center().x() - under.center().x()), 1);

        // A click on the sheet's own ground keeps it.
        clickAt(panel.topLeft() + QPoint(3, 3));
        QApplication::processEvents();
        EXPECT_EQ(sheet(), shown);

        // The dimmed area above it closes it, and nothing is picked or said.
        QPointer<ModalSheet> closing = shown;
        clickAt(QPoint(window.width() / 2, 40));
        ASSERT_TRUE(waitUntil([&] { return closing.isNull(); }));
        EXPECT_EQ(sheet(), nullptr);
        EXPECT_EQ(sends, 0);
        EXPECT_TRUE(notices.isEmpty());
        EXPECT_EQ(window.findChild<QWidget*>(QStringLiteral("attachment_file_dialog")), nullptr);
    }

    // The keyboard stays on the sheet: Tab and Backtab go round its controls.
    ASSERT_NO_FATAL_FAILURE(openSheet(composer));
    ModalSheet* focused = sheet();
    window.activateWindow();
    for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Backtab,
                              Qt::Key_Backtab}) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : focused, key);
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_TRUE(focused->isAncestorOf(QApplication::focusWidget()))
            << QApplication::focusWidget()->accessibleName().toStdString();
    }
    focused->dismiss();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Escape closes it too.
    ASSERT_NO_FATAL_FAILURE(openSheet(composer));
    QPointer<ModalSheet> escaped = sheet();
    QTest::keyClick(escaped, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return escaped.isNull(); }));
}

// The conversation screen re-creates its composer for a newly known
// conversation (the old one hidden, then deleted), and the two-pane layout
// hides and deletes the screen of the conversation left. Either way the
// sheet goes with the composer that opened it, and the composer shown now
// opens a sheet of its own whose buttons work.
TEST_F(AttachmentSheetTest, TheSheetGoesWithItsComposer)
{
    struct Case {
        const char* name;
        std::function<void(AttachmentSheetTest&)> replace;
    };
    const Case cases[] = {
        {"composer re-created for another conversation",
         [](AttachmentSheetTest& t) {
             MessageInput* next = t.makeComposer(t.composer->key() + QStringLiteral("_next"));
             t.screenLayout->replaceWidget(t.composer, next);
             t.composer->hide();
             t.composer->deleteLater();
             t.composer = next;
             next->show();
         }},
        {"composer destroyed while shown",
         [](AttachmentSheetTest& t) {
             delete t.composer;
             t.composer = t.makeComposer(QStringLiteral("message_input_c2"));
             t.screenLayout->addWidget(t.composer);
             t.composer->show();
         }},
        {"screen of another pane hidden",
         [](AttachmentSheetTest& t) {
             t.screen->hide();
             t.screen->show();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(openSheet(composer, {QStringLiteral("Photo")}));
        QPointer<ModalSheet> old = sheet();
        c.replace(*this);
        ASSERT_TRUE(waitUntil([&] { return old.isNull(); }));
        EXPECT_EQ(sheet(), nullptr);

        ASSERT_NO_FATAL_FAILURE(openSheet(composer));
        QPointer<ModalSheet> fresh = sheet();
        EXPECT_EQ(fresh->owner(), composer);
        control(QStringLiteral("Close attachment options"))->click();
        ASSERT_TRUE(waitUntil([&] { return fresh.isNull(); }));
    }
}

// A minimised window hides its views for a while; the sheet waits for it.
TEST_F(AttachmentSheetTest, AMinimisedWindowKeepsItsSheet)
{
    ASSERT_NO_FATAL_FAILURE(openSheet(composer));
    QPointer<ModalSheet> shown = sheet();
    int hides = 0;
    struct HideCounter : QObject {
        int* count;
        explicit HideCounter(int* c) : count(c) {}
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Hide)
                ++*count;
            return false;
        }
    } counter(&hides);
    composer->installEventFilter(&counter);
    window.showMinimized();
    ASSERT_TRUE(waitUntil([&] { return hides > 0; })) << "the minimised window hid its views";
    window.showNormal();
    QApplication::processEvents();
    EXPECT_FALSE(shown.isNull());
    EXPECT_FALSE(shown->hasEnded());
}

TEST_F(AttachmentSheetTest, ScreenshotsOfTheSheetsInLightAndDark)
{
    for (const bool dark : {false, true}) {
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        for (const auto& [tiles, name] : {std::pair{QStringList{}, QStringLiteral("attachment_sheet")},
                                          std::pair{QStringList{QStringLiteral("Photo")},
                                                    QStringLiteral("attachment_photo_sheet")}}) {
            ASSERT_NO_FATAL_FAILURE(openSheet(composer, tiles));
            QApplication::processEvents();
            EXPECT_TRUE(window.grab().save(QDir(artifactsDir()).filePath(name + QLatin1Char('_') + theme + ".png")));
            QPointer<ModalSheet> shown = sheet();
            shown->dismiss();
            ASSERT_TRUE(waitUntil([&] { return shown.isNull(); }));
        }
    }
}
