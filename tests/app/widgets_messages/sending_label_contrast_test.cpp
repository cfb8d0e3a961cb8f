#include "tests/app/widgets_messages/message_test_rows.h"

#include "tests/support/artifacts.h"
#include "tests/support/text_contrast.h"
#include "theme/app_theme.h"
#include "widgets/message_bubble/document_message_bubble.h"
#include "widgets/message_bubble/message_bubble_layout.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");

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

} // namespace
