#include "tests/app/widgets_messages/message_test_rows.h"

#include "platform/app_folders.h"
#include "tests/support/artifacts.h"
#include "tests/support/text_contrast.h"
#include "theme/app_theme.h"
#include "widgets/message_bubble/document_message_bubble.h"
#include "widgets/message_bubble/media_thumbnails.h"
#include "widgets/message_bubble/message_bubble_layout.h"
#include "tests/support/wait.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

namespace {

const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");

// The row drawn on the page of its theme.
QImage drawn(const MessageBubbleLayout& layout, const AppColorScheme& scheme)
{
    QImage image(layout.size(), QImage::Format_ARGB32);
    image.fill(scheme.background);
    QPainter painter(&image);
    layout.paint(painter, QPoint(0, 0));
    painter.end();
    return image;
}

// A document on its way sits on the grey of an attachment being sent; its
// name, its type label ("PDF"), its state line ("Uploading 75%...") and its
// time all read at 4.5:1 or more there, in both themes, as drawn.
TEST(SendingLabelContrast, ADocumentBeingSentReadsOnItsGrey)
{
    struct Case {
        const char* upload;
        double progress;
    };
    for (const Case test : {Case{"uploading", 0.75}, Case{"pending", 0.0}}) {
        for (const bool dark : {false, true}) {
            const std::string where = std::string(test.upload) + (dark ? " dark" : " light");
            const AppColorScheme scheme = AppTheme::themeFor(dark ? Brightness::Dark : Brightness::Light).colorScheme;
            Message row = yorv::test::messageRow(kMe, QString(), QDateTime::currentDateTime(), 1,
                                                 QStringLiteral("sending"), QStringLiteral("document"));
            row.originalFilename = QStringLiteral("Quarterly report.pdf");
            row.mediaMimeType = QStringLiteral("application/pdf");
            row.uploadStatus = QString::fromLatin1(test.upload);
            row.uploadProgress = test.progress;
            const MessageBubbleLayout layout(row, true, false, 560, QApplication::font(), scheme, 0);
            QImage image(layout.size(), QImage::Format_ARGB32);
            image.fill(scheme.background);
            QPainter painter(&image);
            layout.paint(painter, QPoint(0, 0));
            painter.end();
            image.save(QDir(yorv::test::artifactsDir())
                           .filePath(QStringLiteral("document_sending_contrast_%1_%2.png")
                                         .arg(QString::fromLatin1(test.upload),
                                              dark ? QStringLiteral("dark") : QStringLiteral("light"))));

            const QRect bubble = layout.bubbleRect();
            const QColor grey = yorv::test::dominantColor(image, bubble.adjusted(4, 4, -4, -4));
            EXPECT_EQ(grey, QColor(QRgb(0x9E9E9E))) << where;
            // The card's texts, right of the type tile.
            const QRect media = layout.mediaRect();
            const QRect texts(media.left() + DocumentMessageBubble::kTile + 2, media.top(),
                              media.right() - media.left() - DocumentMessageBubble::kTile - 2, media.height());
            const QList<double> lines = yorv::test::lineContrasts(image, texts, grey);
            ASSERT_GE(lines.size(), 3) << where; // name, "PDF", the state line
            for (const double ratio : lines)
                EXPECT_GE(ratio, 4.5) << where;
            const QList<double> time = yorv::test::lineContrasts(image, layout.timeRect(), grey);
            ASSERT_EQ(time.size(), 1) << where;
            EXPECT_GE(time.first(), 4.5) << where;
        }
    }
}

// What a bubble writes on a ground of its own reads there at 4.5:1, in both
// themes, as drawn: a failed text's words and time on its red, "Image not
// found" and its symbol on a missing picture's grey, and "Video" with its
// camera on the grey of a video without a thumbnail.
TEST(SendingLabelContrast, TextsOnABubblesOwnGroundRead)
{
    // A downloaded copy that is no picture: the bubble says the image is
    // not found.
    QTemporaryDir dir;
    yorv::platform::AppFolders::setOverride(dir.path());
    Message picture = yorv::test::downloaded(yorv::test::messageRow(
        kPeer, QString(), QDateTime::currentDateTime(), 2, QStringLiteral("delivered"), QStringLiteral("image")));
    const QString missing = *picture.mediaPath;
    MediaThumbnails::instance().picture(missing, PictureOrigin::Peer);
    ASSERT_TRUE(yorv::test::waitUntil([&] { return MediaThumbnails::instance().failed(missing); }));
    struct Case {
        const char* what;
        Message row;
        bool isMe;
        // The part of the bubble that holds the texts, row coordinates.
        std::function<QRect(const MessageBubbleLayout&)> area;
        int lines;
    };
    Message failed = yorv::test::messageRow(kMe, QStringLiteral("Running late, start without me"),
                                            QDateTime::currentDateTime(), 1, QStringLiteral("failed"));
    Message video = yorv::test::downloaded(yorv::test::messageRow(
        kPeer, QString(), QDateTime::currentDateTime(), 3, QStringLiteral("delivered"), QStringLiteral("video")));
    video.mediaDuration = 65000;
    const Case cases[] = {
        // The words, then the time row (its "SEND" chip aside).
        {"failed text", failed, true,
         [](const MessageBubbleLayout& l) {
             return QRect(l.bubbleRect().left() + 6, l.bubbleRect().top() + 4, l.bubbleRect().width() - 12,
                          l.timeRect().bottom() - l.bubbleRect().top() - 3)
                 .intersected(QRect(0, 0, l.retryChipRect().left() - 2, l.size().height()));
         },
         2},
        {"missing picture", picture, false,
         [](const MessageBubbleLayout& l) { return l.mediaRect().adjusted(20, 20, -20, -20); }, 2},
        {"video without a thumbnail", video, false,
         [](const MessageBubbleLayout& l) {
             const QRect media = l.mediaRect();
             return QRect(media.left() + 10, media.top() + 8, media.width() / 2, 30);
         },
         1},
    };
    for (const Case& test : cases) {
        for (const bool dark : {false, true}) {
            const std::string where = std::string(test.what) + (dark ? " dark" : " light");
            const AppColorScheme scheme = AppTheme::themeFor(dark ? Brightness::Dark : Brightness::Light).colorScheme;
            const MessageBubbleLayout layout(test.row, test.isMe, false, 560, QApplication::font(), scheme, 0);
            const QImage image = drawn(layout, scheme);
            image.save(QDir(yorv::test::artifactsDir())
                           .filePath(QStringLiteral("own_ground_contrast_%1_%2.png")
                                         .arg(QString::fromLatin1(test.what).replace(QLatin1Char(' '), QLatin1Char('_')),
                                              dark ? QStringLiteral("dark") : QStringLiteral("light"))));
            const QRect area = test.area(layout);
            const QColor ground = yorv::test::dominantColor(image, area);
            const QList<double> lines = yorv::test::lineContrasts(image, area, ground);
            ASSERT_EQ(lines.size(), test.lines) << where << " on " << ground.name().toStdString();
            for (const double ratio : lines)
                EXPECT_GE(ratio, 4.5) << where << " on " << ground.name().toStdString();
        }
    }
    yorv::platform::AppFolders::setOverride({});
}

} // namespace
