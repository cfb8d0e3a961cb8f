#pragma once

#include "database/tables/messages.h"
#include "theme/app_theme.h"

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// How a message row is drawn, by its type.
enum class BubbleKind { Text, System, Voice, Image, Video, Document };

// The delivery mark after the time of an own message.
enum class DeliveryMark { None, Delivered, Read, Failed };

// The rules of one message's bubble: which view, its colours and mark, the
// time text, the system card's lines and the cache of parsed voice
// waveforms. The geometry and painting are MessageBubbleLayout's.
class MessageBubble {
public:
    MessageBubble() = delete;

    struct Colors {
        QColor background;
        QColor text;
    };

    static BubbleKind kindOf(const Message& message);
    // The kind text that the delete menu names ("voice" for audio too).
    static QString kindText(BubbleKind kind);
    // An id beginning "temp_", or the status "sending" or "pending".
    static bool isPending(const Message& message);
    // Sent by the signed-in account; never when no one is signed in.
    static bool isOwn(const Message& message, const QString& currentUserId);
    static Colors colorsFor(const Message& message, bool isMe, const AppColorScheme& scheme);
    // An attachment's bubble: grey while an own one is still being sent,
    // else the primary container (own) or the highest surface container
    // (received); a failure does not change it.
    static Colors mediaColorsFor(bool isMe, bool sending, const AppColorScheme& scheme);
    static QColor sendingMediaGrey() { return QColor(QRgb(0x9E9E9E)); }
    static DeliveryMark markFor(const Message& message, bool isMe);
    static QColor readMarkColor() { return QColor(QRgb(0x4AB54B)); }

    // "9:05 AM" today, "Yesterday 9:05 AM", "Mon 9:05 AM" within 7 days,
    // else "3/7/2025 4:15 PM"; both times local.
    static QString formatTime(const QDateTime& time, const QDateTime& now);
    // The same from a local day and clock time, against today's local day.
    static QString formatTime(const QDate& day, const QTime& at, const QDate& today);
    // The row's time in local time against the current local time.
    static QString formatTime(const DateTime& time);

    // The system card's title and two body lines; missing pieces are empty.
    static QStringList systemLines(const Message& message);
    // The text as drawn: line breaks become line separators, carriage
    // returns and other control characters are dropped, so that they can
    // neither break the layout nor hide in the bubble.
    static QString displayText(const QString& text);

    // The attachment's name as shown: its own file name, without direction
    // overrides or other control characters, so that an extension cannot be
    // disguised.
    static QString attachmentName(const Message& message);

    // Stored waveform text (a JSON list or comma-separated numbers) to bar
    // heights; throws unless it is at most 200 numbers from 0 to 1.
    static QList<double> parseWaveformData(const QString& data);
    // The bar heights of a voice message, parsed once per message id; the
    // default bars when the row has none or they cannot be read.
    static QList<double> getCachedWaveform(const Message& message);
    static void clearWaveformCache(const QString& messageId);
    static int waveformCacheSize();

    // A video's stored dimensions, such as {"width":1280,"height":720}: none
    // when absent or empty; none and a log line unless it is a JSON object
    // whose every value is a whole number.
    static std::optional<QJsonObject> parseVideoDimensions(const std::optional<QString>& stored);
};
