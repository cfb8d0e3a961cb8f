#include "services/store/deleted_messages.h"

#include "platform/preferences.h"

#include <QStringList>

QString DeletedMessages::key(const QString& userId)
{
    return QStringLiteral("deleted_message_ids_") + userId;
}

bool DeletedMessages::remember(yorv::platform::Preferences* preferences, const QString& userId,
                               const QString& messageId)
{
    if (!preferences || userId.isEmpty() || messageId.isEmpty())
        return false;
    // One read–change–write under the store's lock: entries another process
    // added meanwhile stay.
    return preferences->updateStringList(key(userId), [&messageId](QStringList ids) {
        if (!ids.contains(messageId))
            ids.append(messageId);
        while (ids.size() > kKept)
            ids.removeFirst();
        return ids;
    });
}

QSet<QString> DeletedMessages::of(const yorv::platform::Preferences* preferences, const QString& userId)
{
    if (!preferences || userId.isEmpty())
        return {};
    const QStringList ids = preferences->getStringList(key(userId)).value_or(QStringList());
    return QSet<QString>(ids.cbegin(), ids.cend());
}
