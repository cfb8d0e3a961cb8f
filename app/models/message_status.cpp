/*
 * Translates message statuses between stored names and enum values and compares them by rank. The
 * static helpers that take text go through fromName() first, so unknown text ends as rank 0 or
 * false, not as an error.
 */
#include "models/message_status.h"

#include <array>

namespace {

// The position is the enum's number, so the order must match Value: "sent" is at 3, as is
// MessageStatus::sent.
constexpr std::array<const char*, 6> kNames = {"failed", "pending", "sending", "sent", "delivered", "read"};

} // namespace

std::optional<MessageStatus> MessageStatus::fromName(const QString& name)
{
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (name == QLatin1String(kNames[i]))
            return MessageStatus(static_cast<Value>(i));
    }
    return std::nullopt;
}

QString MessageStatus::name() const
{
    return QString::fromLatin1(kNames[static_cast<std::size_t>(m_value)]);
}

int MessageStatus::rank() const
{
    switch (m_value) {
    case sending:
        return 1;
    case sent:
        return 2;
    case delivered:
        return 3;
    case read:
        return 4;
    case failed:
    case pending:
        break;
    }
    return 0;
}

int MessageStatus::rank(const QString& name)
{
    const std::optional<MessageStatus> status = fromName(name);
    return status ? status->rank() : 0;
}

bool MessageStatus::isForward(const QString& stored, const QString& requested)
{
    // Strictly greater, so a repeat is no move: "sent" over "sent" is 2 > 2, false, while "read"
    // over "sent" is 4 > 2, true.
    return rank(requested) > rank(stored);
}

bool MessageStatus::isAcknowledged(const QString& name)
{
    const std::optional<MessageStatus> status = fromName(name);
    return status && (*status == delivered || *status == read);
}

bool MessageStatus::isBeingSent(const QString& name)
{
    const std::optional<MessageStatus> status = fromName(name);
    return status && status->isBeingSent();
}
