/*
 * Maps message kinds to their stored names and back by their position in one table.
 */
#include "models/message_type.h"

#include <array>

namespace {

// The order must match Value, since both directions cast between index and enum value.
constexpr std::array<const char*, 9> kNames = {
    "text", "image", "audio", "voice", "video", "document", "location", "contact", "system"};

} // namespace

MessageType MessageType::fromString(const QString& name)
{
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (name == QLatin1String(kNames[i]))
            return MessageType(static_cast<Value>(i));
    }
    return MessageType(text);
}

const QList<MessageType>& MessageType::values()
{
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const QList<MessageType> all = {text,  image,    audio,    voice,  video,
                                           document, location, contact, system};
    return all;
}

QString MessageType::name() const
{
    return QString::fromLatin1(kNames[static_cast<std::size_t>(m_value)]);
}

QString MessageType::toString() const
{
    return QStringLiteral("MessageType.") + name();
}
