#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

namespace yorv::platform {
class Preferences;
}

// Received messages the user deleted on this device, per account. A
// synchronisation that gets one of them back (the backend may still hold it
// as "sent" for this user) drops it and acknowledges its delivery instead of
// storing and notifying it again. Kept in the preferences, which a wake-up
// run on the same data folder reads too; the newest kKept ids stay.
class DeletedMessages {
public:
    static constexpr int kKept = 2000;

    static QString key(const QString& userId);
    // False when it could not be kept (no preferences, or the write failed).
    static bool remember(yorv::platform::Preferences* preferences, const QString& userId, const QString& messageId);
    // Many at once, in one write each list; past kKept the earliest in the
    // lists go first, so the last given stay longest.
    static bool rememberAll(yorv::platform::Preferences* preferences, const QString& userId,
                            const QStringList& messageIds);
    static QSet<QString> of(const yorv::platform::Preferences* preferences, const QString& userId);
    // Those whose delivery the backend may still owe the sender: the next
    // synchronisation acknowledges each one still "sent", then settles it.
    static QStringList unacknowledged(const yorv::platform::Preferences* preferences, const QString& userId);
    static void settle(yorv::platform::Preferences* preferences, const QString& userId, const QStringList& ids);
};
