/*
 * Turns a message row into the choices a bubble is drawn from: its kind, colours, delivery mark,
 * time text and cleaned strings. The functions are static and hold no state here; the waveform
 * ones pass through to VoiceWaveformCache. Layout code asks for the kind first and then for the
 * pieces that kind needs. Text from a message goes through displayText() or attachmentName()
 * before it is measured or painted.
 */
#include "widgets/message_bubble/message_bubble.h"

#include "database/message_order.h"

#include "utils/local_time.h"
#include "utils/logger.h"
#include "utils/voice_waveform_cache.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>
#include <limits>

namespace {

// Twelve-hour clock: hours 0 and 12 both leave remainder 0 and show as 12, so 00:05 gives "12:05
// AM" and 13:05 gives "1:05 PM".
QString clock(const QTime& time)
{
    const int hour = time.hour();
    const int dial = hour % 12 == 0 ? 12 : hour % 12;
    return QStringLiteral("%1:%2 %3")
        .arg(dial)
        .arg(time.minute(), 2, 10, QLatin1Char('0'))
        .arg(hour < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}

// Blends channel by channel: an amount of 0.7 keeps 70 % of the first colour and takes 30 % of the
// second. The result is opaque, since alpha is not carried over.
QColor mix(const QColor& colour, const QColor& toward, double amountOfColour)
{
    const double a = amountOfColour;
    return QColor::fromRgbF(static_cast<float>(colour.redF() * a + toward.redF() * (1 - a)),
                            static_cast<float>(colour.greenF() * a + toward.greenF() * (1 - a)),
                            static_cast<float>(colour.blueF() * a + toward.blueF() * (1 - a)));
}

} // namespace

BubbleKind MessageBubble::kindOf(const Message& message)
{
    const QString& type = message.type;
    if (type == QLatin1String("system"))
        return BubbleKind::System;
    if (type == QLatin1String("voice") || type == QLatin1String("audio"))
        return BubbleKind::Voice;
    if (type == QLatin1String("image"))
        return BubbleKind::Image;
    if (type == QLatin1String("video"))
        return BubbleKind::Video;
    if (type == QLatin1String("document"))
        return BubbleKind::Document;
    // A type not listed above is drawn as plain text, so its content still shows.
    return BubbleKind::Text;
}

QString MessageBubble::kindText(BubbleKind kind)
{
    switch (kind) {
    case BubbleKind::Voice:
        return QStringLiteral("voice");
    case BubbleKind::Image:
        return QStringLiteral("image");
    case BubbleKind::Video:
        return QStringLiteral("video");
    case BubbleKind::Document:
        return QStringLiteral("document");
    case BubbleKind::Text:
    case BubbleKind::System:
        break;
    }
    return QStringLiteral("message");
}

bool MessageBubble::isOwn(const Message& message, const QString& currentUserId)
{
    return !currentUserId.isEmpty() && message.senderId == currentUserId;
}

bool MessageBubble::isPending(const Message& message)
{
    return MessageOrder::isBeingSent(message);
}

MessageBubble::Colors MessageBubble::colorsFor(const Message& message, bool isMe, const AppColorScheme& scheme)
{
    if (!isMe)
        return {scheme.surfaceContainer, scheme.onSurface};
    // "Lightened" is toward the page, so that it reads the same in both
    // brightnesses of a monochrome theme.
    if (message.id.startsWith(QLatin1String("temp_")) || message.status == QLatin1String("sending"))
        return {mix(scheme.primary, scheme.background, 0.7), scheme.onPrimary};
    if (message.status == QLatin1String("failed"))
        return {scheme.failedBubble, scheme.onError};
    // Pending keeps 80 % of the primary colour against 70 % while sending, so the two states
    // differ slightly in shade.
    if (message.status == QLatin1String("pending"))
        return {mix(scheme.primary, scheme.background, 0.8), scheme.onPrimary};
    return {scheme.primary, scheme.onPrimary};
}

MessageBubble::Colors MessageBubble::mediaColorsFor(bool isMe, bool sending, const AppColorScheme& scheme)
{
    if (!isMe)
        return {scheme.surfaceContainerHighest, scheme.onSurface};
    // Black in both themes: white on this grey reads at under 3:1, black at
    // about 7.8:1, and its 70 % lines still at about 5:1.
    if (sending)
        return {sendingMediaGrey(), QColor(Qt::black)};
    return {scheme.primaryContainer, scheme.onPrimaryContainer};
}

DeliveryMark MessageBubble::markFor(const Message& message, bool isMe)
{
    if (!isMe)
        return DeliveryMark::None;
    if (message.status == QLatin1String("failed"))
        return DeliveryMark::Failed;
    if (message.status == QLatin1String("delivered"))
        return DeliveryMark::Delivered;
    if (message.status == QLatin1String("read"))
        return DeliveryMark::Read;
    // Other statuses of an own message get no mark, only the time.
    return DeliveryMark::None;
}

QString MessageBubble::formatTime(const QDateTime& time, const QDateTime& now)
{
    return formatTime(time.date(), time.time(), now.date());
}

QString MessageBubble::formatTime(const QDate& day, const QTime& at, const QDate& today)
{
    const QString clockPart = clock(at);
    if (day == today)
        return clockPart;
    if (day == today.addDays(-1))
        return QStringLiteral("Yesterday ") + clockPart;
    // A Monday seen on the following Friday is 4 days back and shows as "Mon". At 7 days the name
    // would be the same as today's, so the full date takes over.
    const qint64 days = day.daysTo(today);
    if (days < 7) {
        static const char* const names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
        // dayOfWeek() runs from 1 for Monday to 7 for Sunday, hence the minus one.
        return QString::fromLatin1(names[day.dayOfWeek() - 1]) + QLatin1Char(' ') + clockPart;
    }
    return LocalTime::shortDate(day) + QLatin1Char(' ') + clockPart;
}

QString MessageBubble::formatTime(const DateTime& time)
{
    const LocalTime::Parts local = LocalTime::of(time.millisecondsSinceEpoch());
    return formatTime(local.date, local.time, LocalTime::today());
}

QStringList MessageBubble::systemLines(const Message& message)
{
    QStringList pieces = message.content.value_or(QString()).split(QLatin1Char('\n'));
    // The card layout reads indices 0 to 2 without checking, so there must be exactly three
    // pieces: "Title\nBody" gets an empty third one, and a fourth line is dropped.
    while (pieces.size() < 3)
        pieces.append(QString());
    return pieces.mid(0, 3);
}

// Dropped characters make the result shorter than the input, so link and format offsets must be
// computed on the returned text, not on the raw one.
QString MessageBubble::displayText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\n') {
            // QTextLayout starts a new line at a line separator, while a plain line feed would not
            // break the line.
            out.append(QChar::LineSeparator);
        } else if (u == u'\t') {
            out.append(c);
        } else if (u < 0x20 || (u >= 0x7F && u < 0xA0)) {
            continue;
        } else {
            out.append(c);
        }
    }
    return out;
}

QString MessageBubble::attachmentName(const Message& message)
{
    QString name = message.originalFilename.value_or(QString());
    // Without a stored name the last part of a local path serves; a web address is not used, so
    // the name can end up empty.
    if (name.isEmpty() && message.mediaPath && !message.mediaPath->startsWith(QLatin1String("http")))
        name = QFileInfo(*message.mediaPath).fileName();
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        const bool control = u < 0x20 || (u >= 0x7F && u < 0xA0);
        // Direction marks, embeddings, overrides and isolates. With a right-to-left override kept,
        // "photo" followed by the override and "gpj.exe" would read "photoexe.jpg"; without it the
        // name reads "photogpj.exe".
        const bool bidiFormat = (u >= 0x200E && u <= 0x200F) || (u >= 0x202A && u <= 0x202E) ||
                                (u >= 0x2066 && u <= 0x2069) || u == 0x061C;
        if (!control && !bidiFormat)
            out.append(c);
    }
    return out;
}

QList<double> MessageBubble::getCachedWaveform(const Message& message)
{
    return VoiceWaveformCache::get(message.id, message.waveformData.value_or(QString()));
}

void MessageBubble::clearWaveformCache(const QString& messageId)
{
    VoiceWaveformCache::clear(messageId);
}

QList<double> MessageBubble::parseWaveformData(const QString& data)
{
    return VoiceWaveformCache::parse(data);
}

int MessageBubble::waveformCacheSize()
{
    return VoiceWaveformCache::size();
}

std::optional<QJsonObject> MessageBubble::parseVideoDimensions(const std::optional<QString>& stored)
{
    if (!stored || stored->isEmpty())
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8(), &error);
    QString problem;
    if (error.error != QJsonParseError::NoError)
        problem = error.errorString();
    else if (!document.isObject())
        problem = QStringLiteral("not a JSON object");
    // For a failed parse or a non-object this is an empty object, so the loop below has nothing to
    // visit and the problem already found is kept.
    const QJsonObject dimensions = document.object();
    for (auto it = dimensions.constBegin(); problem.isEmpty() && it != dimensions.constEnd(); ++it) {
        // NaN stands in for a value that is not a number. 1280 passes; 12.5, "720" as a string and
        // anything beyond the int range are refused, and the first refusal ends the loop.
        const double value = it.value().toDouble(std::numeric_limits<double>::quiet_NaN());
        if (!it.value().isDouble() || !std::isfinite(value) || std::trunc(value) != value
            || std::abs(value) > double(std::numeric_limits<int>::max()))
            problem = QStringLiteral("\"%1\" is not a whole number").arg(it.key());
    }
    if (!problem.isEmpty()) {
        Logger::info(QStringLiteral("Failed to parse video dimensions: ") + problem);
        return std::nullopt;
    }
    return dimensions;
}
