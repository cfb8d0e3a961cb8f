/*
 * Converts download states to and from their stored names through one table indexed by the enum
 * value.
 */
#include "models/download_status.h"

#include <array>

namespace {

// Must keep the order of DownloadStatus::Value: "paused" at index 4 is the enum value 4.
constexpr std::array<const char*, 5> kNames = {"downloading", "completed", "failed", "cancelled",
                                               "paused"};

} // namespace

std::optional<DownloadStatus> DownloadStatus::fromName(const QString& name)
{
    // The comparison is case-sensitive, so "Paused" gives no value.
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (name == QLatin1String(kNames[i]))
            return DownloadStatus(static_cast<Value>(i));
    }
    return std::nullopt;
}

QString DownloadStatus::name() const
{
    return QString::fromLatin1(kNames[static_cast<std::size_t>(m_value)]);
}
