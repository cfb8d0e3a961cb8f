#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace yorv::platform {
class Preferences;
}

// What a synchronisation of an account may not start after, kept in the
// preferences so that a restart keeps it and a wake-up run on the same data
// folder reads the same lists: the messages this device was given but did
// not store, the conversations a background run could not synchronise, and
// the account's first sign-in on this installation. Shared lists change by
// one read–change–write under the store's lock. Without preferences it
// keeps nothing.
class SyncMarks {
public:
    // A message not stored yet, as kept.
    struct Hold {
        QString messageId;
        QDateTime time; // no later than the message's creation time
        QString entry;  // the kept text, so that exactly this one is removed
    };

    SyncMarks(yorv::platform::Preferences* preferences, QString userId);

    // Backend rows ("id", "created_at") that were not stored: the start
    // stays at or before each one's time until a synchronisation settles it.
    void hold(const QList<QJsonObject>& rows);
    QList<Hold> holds() const;
    // Removes exactly these entries; ones kept meanwhile stay.
    void release(const QList<Hold>& settled);
    static std::optional<QDateTime> earliest(const QList<Hold>& holds);
    // The whole second at or before a row's creation time (see
    // IsoTime::secondAtOrBefore); none when it has no time.
    static std::optional<QDateTime> holdTime(const QJsonObject& row);

    std::optional<QDateTime> firstLoginTime() const;
    void setFirstLoginTime(const QDateTime& time);
    // The account starts afresh on this installation (its store was just
    // emptied for it): nothing from before this sign-in is fetched.
    static void startAfresh(yorv::platform::Preferences& preferences, const QString& userId, const QDateTime& now);

    // Conversations a background run left for the window.
    QStringList pendingConversations() const;
    // Takes these off the list; ones added meanwhile stay.
    void conversationsSynced(const QStringList& conversationIds);
    static bool addPendingConversation(yorv::platform::Preferences& preferences, const QString& conversationId);

    static QString firstLoginKey(const QString& userId);
    static QString holdsKey(const QString& userId);
    static const QString kPendingConversationsKey;

private:
    static std::optional<Hold> parse(const QString& entry);

    yorv::platform::Preferences* m_preferences;
    QString m_userId;
};
