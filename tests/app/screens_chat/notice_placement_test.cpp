// Notices at the foot of a page leave the controls there in view: the
// conversation's snack bar above the composer and the recording time, the
// window's message bar above a button at the bottom; every notice one
// margin from the foot, or above what it keeps clear of.
#include "screens/chat/chat_snack_bar.h"
#include "screens/home/home_widgets.h"
#include "widgets/image_picker/message_bar.h"
#include "widgets/notice_placement.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

QRect areaIn(const QWidget* host, const QWidget* child)
{
    return {child->mapTo(host, QPoint(0, 0)), child->size()};
}

struct Foot {
    const char* name;
    int top;    // from the bottom of the page
    int height;
    bool timeLabel;
};

TEST(NoticePlacement, ASnackBarStaysAboveTheComposerAndTheRecordingTime)
{
    const Foot feet[] = {
        {"one-line composer", 64, 56, false},
        {"tall composer", 160, 150, false},
        {"recording time", 120, 24, true},
    };
    for (const Foot& foot : feet) {
        QWidget page;
        page.resize(480, 720);
        QWidget* control = foot.timeLabel ? static_cast<QWidget*>(new QLabel(QStringLiteral("0:03"), &page))
                                          : static_cast<QWidget*>(new QLineEdit(&page));
        if (foot.timeLabel)
            control->setProperty("keepInView", true);
        control->setGeometry(8, page.height() - foot.top, 300, foot.height);
        auto* snack = new ChatSnackBar(&page);
        page.show();
        snack->showMessage(QStringLiteral("Failed to send message. Please try again."), 4000, true);
        QApplication::processEvents();
        EXPECT_FALSE(snack->geometry().intersects(areaIn(&page, control))) << foot.name;
        EXPECT_GE(snack->geometry().top(), 0) << foot.name;
    }
}

TEST(NoticePlacement, PlainLabelsHiddenButtonsAndPageTallViewsAreNotInTheWay)
{
    QWidget page;
    page.resize(400, 600);
    auto* plain = new QLabel(QStringLiteral("Just text"), &page);
    plain->setGeometry(0, 540, 400, 60);
    auto* hidden = new QPushButton(QStringLiteral("Hidden"), &page);
    hidden->setGeometry(0, 500, 400, 40);
    hidden->hide();
    // A view as tall as the page does not send the notice to the top.
    auto* tall = new QPlainTextEdit(&page);
    tall->setGeometry(0, 0, 400, 600);
    tall->lower();
    page.show();
    const QRect wanted(10, 550, 380, 40);
    EXPECT_EQ(NoticePlacement::clearOfControls(&page, wanted, nullptr), wanted);
}

TEST(NoticePlacement, TheWindowsMessageBarLeavesTheBottomButtonInView)
{
    QWidget window;
    window.resize(480, 720);
    auto* next = new QPushButton(QStringLiteral("Next"), &window);
    next->setGeometry(24, 720 - 72, 432, 48);
    window.show();
    MessageBar* bar = MessageBar::post(&window, QStringLiteral("Failed to save profile photo: Exception: Failed to upload avatar"),
                                       QColor(Qt::red), std::chrono::seconds(5));
    QApplication::processEvents();
    EXPECT_FALSE(bar->geometry().intersects(areaIn(&window, next)));
    // Still so once the window changes its size.
    window.resize(360, 640);
    next->setGeometry(24, 640 - 72, 312, 48);
    QApplication::processEvents();
    EXPECT_FALSE(bar->geometry().intersects(areaIn(&window, next)));
}

// The conversation's snack bar, the window's message bar and the home
// screens' snack bar: 16 pixels over the foot of a bare page, 16 pixels
// over a button, a slider or the composer standing there.
TEST(NoticePlacement, EveryNoticeStandsOneMarginClear)
{
    struct Notice {
        const char* name;
        std::function<QWidget*(QWidget*)> show;
    };
    const Notice notices[] = {
        {"snack bar of a conversation",
         [](QWidget* page) {
             auto* snack = new ChatSnackBar(page);
             snack->showMessage(QStringLiteral("Message copied"), 4000);
             return static_cast<QWidget*>(snack);
         }},
        {"message bar of the window",
         [](QWidget* page) {
             return static_cast<QWidget*>(MessageBar::post(page, QStringLiteral("Profile photo saved successfully!"),
                                                           QColor(Qt::darkGreen), std::chrono::seconds(5)));
         }},
        {"snack bar of the home screens",
         [](QWidget* page) { return static_cast<QWidget*>(SnackBar::show(page, QStringLiteral("Failed to sign out"), true)); }},
    };
    enum class Foot { Bare, Button, Slider, Composer };
    for (const Notice& notice : notices) {
        for (const Foot foot : {Foot::Bare, Foot::Button, Foot::Slider, Foot::Composer}) {
            SCOPED_TRACE(std::string(notice.name) + " over foot " + std::to_string(int(foot)));
            QWidget page;
            page.resize(480, 720);
            QWidget* below = nullptr;
            if (foot == Foot::Button)
                below = new QPushButton(QStringLiteral("Next"), &page);
            else if (foot == Foot::Slider)
                below = new QSlider(Qt::Horizontal, &page);
            else if (foot == Foot::Composer) {
                below = new QWidget(&page);
                below->setProperty("keepInView", true);
            }
            if (below)
                below->setGeometry(0, 720 - 64, 480, 64);
            page.show();
            QWidget* shown = notice.show(&page);
            ASSERT_NE(shown, nullptr);
            QApplication::processEvents();
            const QRect bar = shown->geometry();
            const int foot16 = (below ? below->geometry().top() : page.height()) - 16;
            EXPECT_EQ(bar.bottom() + 1, foot16);
            EXPECT_GE(bar.left(), 16);
            EXPECT_LE(bar.right() + 1, page.width() - 16);
        }
    }
}

} // namespace
