/*
 * Translates between PhoenixMessage and the JSON text of one socket frame. encode() writes the
 * fields as they are; decode() checks the type of each key it reads and gives nothing for a
 * malformed frame, so callers do not see a half-filled message.
 */
#include "backend/realtime/phoenix_message.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace yorv::backend {

namespace {

QJsonValue optionalText(const std::optional<QString>& text)
{
    // An undefined value would drop its key from the object, so an unset text is written as an
    // explicit null.
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// Refs are strings in our frames; other peers may send numbers.
bool readRef(const QJsonValue& value, std::optional<QString>& out)
{
    // A missing and a null ref both count as read and leave out unset; a bool, list or object
    // makes readRef() fail.
    if (value.isNull() || value.isUndefined()) {
        out.reset();
        return true;
    }
    if (value.isString()) {
        out = value.toString();
        return true;
    }
    if (value.isDouble()) {
        // The number 7 becomes "7", so it compares equal to a ref kept as text.
        out = QString::number(value.toInteger());
        return true;
    }
    return false;
}

} // namespace

QByteArray PhoenixMessage::encode() const
{
    const QJsonObject object{{QStringLiteral("topic"), topic},
                             {QStringLiteral("event"), event},
                             {QStringLiteral("payload"), payload},
                             {QStringLiteral("ref"), optionalText(ref)},
                             {QStringLiteral("join_ref"), optionalText(joinRef)}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<PhoenixMessage> PhoenixMessage::decode(const QByteArray& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue topic = object.value(QStringLiteral("topic"));
    const QJsonValue event = object.value(QStringLiteral("event"));
    const QJsonValue payload = object.value(QStringLiteral("payload"));
    if (!topic.isString() || !event.isString())
        return std::nullopt;
    // A missing or null payload passes, and toObject() makes it {} below; a list or a plain text
    // rejects the frame.
    if (!payload.isUndefined() && !payload.isNull() && !payload.isObject())
        return std::nullopt;
    PhoenixMessage message;
    message.topic = topic.toString();
    message.event = event.toString();
    message.payload = payload.toObject();
    // One ref of a wrong type, such as true, discards the whole frame.
    if (!readRef(object.value(QStringLiteral("ref")), message.ref)
        || !readRef(object.value(QStringLiteral("join_ref")), message.joinRef))
        return std::nullopt;
    return message;
}

} // namespace yorv::backend
