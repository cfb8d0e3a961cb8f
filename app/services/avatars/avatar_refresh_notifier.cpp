/*
 * Stores one mark per user and emits changed() only after the new mark is in place, so a listener
 * that reads it back sees the new value.
 */
#include "services/avatars/avatar_refresh_notifier.h"

#include <QDateTime>

std::optional<QString> AvatarRefreshNotifier::mark(const QString& userId) const
{
    const auto it = m_marks.constFind(userId);
    if (it == m_marks.constEnd())
        return std::nullopt;
    return *it;
}

void AvatarRefreshNotifier::refreshAvatar(const QString& userId)
{
    qint64 now = QDateTime::currentMSecsSinceEpoch();
    // With a previous mark of 1000 and a clock at 990, the new mark is 1001.
    if (const auto previous = mark(userId); previous && previous->toLongLong() >= now)
        now = previous->toLongLong() + 1;
    QHash<QString, QString> next = m_marks;
    next.insert(userId, QString::number(now));
    m_marks = std::move(next);
    emit changed(userId);
}

AvatarRefreshNotifier& avatarRefreshProvider()
{
    static AvatarRefreshNotifier* notifier = new AvatarRefreshNotifier;
    return *notifier;
}
