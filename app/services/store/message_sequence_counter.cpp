#include "services/store/message_sequence_counter.h"

#include "platform/preferences.h"
#include "utils/logger.h"

#include <QDateTime>
#include <QString>

#include <algorithm>

namespace {

const QString kSequenceKey = QStringLiteral("last_message_sequence_number");

} // namespace

qint64 MessageSequenceCounter::next(yorv::platform::Preferences* preferences)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (!preferences) {
        m_last = std::max(m_last + 1, now);
        Logger::warning(QStringLiteral("⚠️ No preferences store: sequence number kept in memory only"));
        return m_last;
    }
    const qint64 stored = preferences->getInt(kSequenceKey).value_or(0);
    // Someone else reserved past our block (or the store was replaced):
    // continue above what is stored.
    const qint64 floor = stored != m_reserved ? std::max(stored, m_last) : m_last;
    const qint64 number = std::max(floor + 1, now);
    if (number > stored || stored != m_reserved) {
        // Reserve before handing out, so the stored value covers this number.
        const qint64 reservation = number + kBlock - 1;
        if (preferences->setInt(kSequenceKey, reservation))
            m_reserved = reservation;
        else
            Logger::warning(QStringLiteral("⚠️ Failed to store the message sequence number"));
    }
    m_last = number;
    return number;
}
