#include "tests/app/widgets_messages/message_test_rows.h"
#include "theme/app_theme.h"
#include "widgets/message_bubble/message_bubble_layout.h"
#include "widgets/message_list/bubble_pictures.h"

#include <QDateTime>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>

using yorv::test::messageRow;

namespace {

const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");
constexpr int kRowWidth = 420;

std::shared_ptr<const MessageBubbleLayout> layoutOf(const QString& sender, const QString& text,
                                                    const QString& status = QStringLiteral("sent"),
                                                    const QString& type = QStringLiteral("text"))
{
    const Message message = messageRow(sender, text, QDateTime::currentDateTime(), 1, status, type);
    return std::make_shared<const MessageBubbleLayout>(message, sender == kMe, false, kRowWidth, QFont(),
                                                       AppTheme::lightTheme().colorScheme);
}

// A row drawn onto the list's background, either straight from the layout
// or through the pictures.
QImage drawn(const std::shared_ptr<const MessageBubbleLayout>& layout, BubblePictures* pictures)
{
    QImage image(layout->size() + QSize(20, 20), QImage::Format_ARGB32_Premultiplied);
    image.fill(AppTheme::lightTheme().colorScheme.background);
    QPainter painter(&image);
    if (pictures)
        pictures->paint(painter, layout, QPoint(10, 10));
    else
        layout->paint(painter, QPoint(10, 10));
    return image;
}

// The largest difference of one colour channel between two images of one size.
int largestDifference(const QImage& a, const QImage& b)
{
    int largest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q))});
        }
    return largest;
}

struct BubbleCase {
    const char* name;
    QString sender;
    QString text;
    QString status;
    QString type;
    friend void PrintTo(const BubbleCase& c, std::ostream* out) { *out << c.name; }
};

class BubblePicturesLook : public ::testing::TestWithParam<BubbleCase> {};

// A bubble drawn from its picture looks as the bubble painted directly:
// text, links, time, delivery mark and the card of a system line.
TEST_P(BubblePicturesLook, APictureLooksAsThePaintedBubble)
{
    const BubbleCase& c = GetParam();
    const auto layout = layoutOf(c.sender, c.text, c.status, c.type);
    BubblePictures pictures;
    const QImage direct = drawn(layout, nullptr);
    // Painted once, the bubble is painted as it is; the second paint makes
    // its picture, which the third draws again.
    EXPECT_EQ(drawn(layout, &pictures), direct);
    EXPECT_EQ(pictures.count(), 0);
    const QImage second = drawn(layout, &pictures);
    const QImage third = drawn(layout, &pictures);
    EXPECT_EQ(pictures.count(), 1);
    EXPECT_EQ(second, third) << "the third draw comes from the same picture";
    // Text set on a transparent picture is blended once more: a step of
    // rounding, never a different drawing.
    EXPECT_LE(largestDifference(direct, second), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BubblePicturesLook,
    ::testing::Values(BubbleCase{"peer", kPeer, QStringLiteral("Hello there"), QStringLiteral("sent"), QStringLiteral("text")},
                      BubbleCase{"ownRead", kMe, QStringLiteral("See https://example.org and reply"),
                                 QStringLiteral("read"), QStringLiteral("text")},
                      BubbleCase{"ownFailed", kMe, QStringLiteral("Did not go"), QStringLiteral("failed"),
                                 QStringLiteral("text")},
                      BubbleCase{"long", kPeer, QStringLiteral("word ").repeated(200), QStringLiteral("sent"),
                                 QStringLiteral("text")},
                      BubbleCase{"system", kPeer, QStringLiteral("Messages are end-to-end encrypted"),
                                 QStringLiteral("sent"), QStringLiteral("system")}),
    [](const ::testing::TestParamInfo<BubbleCase>& info) { return std::string(info.param.name); });

TEST(BubblePictures, TheLeastRecentlyDrawnGoWhenTheBudgetIsFull)
{
    const auto first = layoutOf(kPeer, QStringLiteral("first"));
    const qint64 onePicture = qint64(first->size().width()) * first->size().height() * 4;
    BubblePictures pictures(onePicture * 4);
    std::vector<std::shared_ptr<const MessageBubbleLayout>> layouts{first};
    for (int i = 1; i < 6; ++i)
        layouts.push_back(layoutOf(kPeer, QStringLiteral("row %1").arg(i)));
    for (const auto& layout : layouts) {
        drawn(layout, &pictures);
        drawn(layout, &pictures);
    }
    EXPECT_EQ(pictures.count(), 4);
    EXPECT_LE(pictures.bytes(), onePicture * 4);
    // The newest four are kept: drawing them again adds nothing.
    for (size_t i = 2; i < layouts.size(); ++i)
        drawn(layouts[i], &pictures);
    EXPECT_EQ(pictures.count(), 4);
    // A smaller view keeps fewer.
    pictures.setBudget(onePicture * 2);
    EXPECT_EQ(pictures.count(), 2);
    EXPECT_LE(pictures.bytes(), onePicture * 2);
    pictures.clear();
    EXPECT_EQ(pictures.count(), 0);
    EXPECT_EQ(pictures.bytes(), 0);
}

// A fast scroll paints thousands of bubbles once each: they get no
// pictures, and only the last few hundred are remembered.
TEST(BubblePictures, BubblesPaintedOnceAreNotHeldOn)
{
    BubblePictures pictures;
    const auto first = layoutOf(kPeer, QStringLiteral("first"));
    drawn(first, &pictures);
    for (int i = 0; i < 300; ++i)
        drawn(layoutOf(kPeer, QStringLiteral("row %1").arg(i)), &pictures);
    EXPECT_EQ(pictures.count(), 0);
    EXPECT_EQ(first.use_count(), 1) << "the first bubble is long forgotten";
    // Forgotten, it counts as painted once again.
    drawn(first, &pictures);
    EXPECT_EQ(pictures.count(), 0);
    drawn(first, &pictures);
    EXPECT_EQ(pictures.count(), 1);
}

TEST(BubblePictures, TheBudgetIsTwoScreensOfPixels)
{
    EXPECT_EQ(BubblePictures::budgetFor(QSize(480, 800), 1.0), 2 * 4 * 480 * 800);
    EXPECT_EQ(BubblePictures::budgetFor(QSize(480, 800), 2.0), 4 * 2 * 4 * 480 * 800);
}

// A bubble whose picture would take more than a share of the budget is
// painted as it is, and looks the same.
TEST(BubblePictures, AHugeBubbleIsPaintedWithoutAPicture)
{
    const auto layout = layoutOf(kPeer, QStringLiteral("a long line of text ").repeated(40));
    BubblePictures pictures(qint64(layout->size().width()) * layout->size().height() * 2);
    EXPECT_EQ(drawn(layout, &pictures), drawn(layout, nullptr));
    EXPECT_EQ(pictures.count(), 0);
}

} // namespace
