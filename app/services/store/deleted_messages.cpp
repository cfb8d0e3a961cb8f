/*
 * Keeps two lists of message ids per account in the preferences: every deletion remembered, and
 * those whose delivery is still to be acknowledged. One write path fills both, but settle()
 * shortens only the second, so a settled id still counts as deleted. No state is held here between
 * calls.
 */
#include "services/store/deleted_messages.h"

#include "platform/preferences.h"

#include <QStringList>

namespace {

QString unacknowledgedKey(const QString& userId)
{
    return QStringLiteral("deleted_unacknowledged_ids_") + userId;
}

} // namespace

QString DeletedMessages::key(const QString& userId)
{
    return QStringLiteral("deleted_message_ids_") + userId;
}

bool DeletedMessages::remember(yorv::platform::Preferences* preferences, const QString& userId,
                               const QString& messageId)
{
    return !messageId.isEmpty() && rememberAll(preferences, userId, {messageId});
}

bool DeletedMessages::rememberAll(yorv::platform::Preferences* preferences, const QString& userId,
                                  const QStringList& messageIds)
{
    if (!preferences || userId.isEmpty())
        return false;
    // Nothing to keep counts as success, without a write.
    if (messageIds.isEmpty())
        return true;
    // One read–change–write under the store's lock: entries another process
    // added meanwhile stay.
    const auto add = [&messageIds](QStringList ids) {
        // Mirrors the list for quick lookups. An id already listed keeps its old place, so
        // remembering it again does not make it newer.
        QSet<QString> known(ids.cbegin(), ids.cend());
        for (const QString& id : messageIds) {
            if (id.isEmpty() || known.contains(id))
                continue;
            known.insert(id);
            ids.append(id);
        }
        // With 1999 ids kept and 3 new ones the size is 2002, so the 2 at the front go.
        if (ids.size() > kKept)
            ids.remove(0, ids.size() - kKept);
        return ids;
    };
    const bool kept = preferences->updateStringList(key(userId), add);
    // The call stands before "&& kept" so that a failed first write does not skip the second.
    return preferences->updateStringList(unacknowledgedKey(userId), add) && kept;
}

QStringList DeletedMessages::unacknowledged(const yorv::platform::Preferences* preferences, const QString& userId)
{
    if (!preferences || userId.isEmpty())
        return {};
    return preferences->getStringList(unacknowledgedKey(userId)).value_or(QStringList());
}

void DeletedMessages::settle(yorv::platform::Preferences* preferences, const QString& userId, const QStringList& ids)
{
    if (!preferences || userId.isEmpty() || ids.isEmpty())
        return;
    // Removes from the list as stored now, so ids added since the caller read unacknowledged()
    // stay.
    preferences->updateStringList(unacknowledgedKey(userId), [&ids](QStringList kept) {
        for (const QString& id : ids)
            kept.removeAll(id);
        return kept;
    });
}

QSet<QString> DeletedMessages::of(const yorv::platform::Preferences* preferences, const QString& userId)
{
    if (!preferences || userId.isEmpty())
        return {};
    const QStringList ids = preferences->getStringList(key(userId)).value_or(QStringList());
    return QSet<QString>(ids.cbegin(), ids.cend());
}
