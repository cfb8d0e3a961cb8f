#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace yorv::platform {
class Preferences;
}
namespace yorv::backend {
class SupabaseClient;
struct Session;
}

// What a synchronisation of an account may not start after, kept in the
// preferences so that a restart keeps it and a wake-up run on the same data
// folder reads the same lists: each conversation's mark (the server time up
// to which this device holds every row of it), the messages this device was
// given but did not store, the conversations a background run could not
// synchronise, and the account's first sign-in on this installation. Shared
// lists change by one read–change–write under the store's lock; the writes
// answer whether they were kept. Without preferences it keeps nothing.
class SyncMarks {
public:
    // A message not stored yet, as kept.
    struct Hold {
        QString messageId;
        QDateTime time; // no later than the message's creation time
        QString conversationId; // empty for an entry kept before holds named theirs: it holds every one
        QString entry;  // the kept text, so that exactly this one is removed
        bool holds(const QString& conversation) const
        {
            return conversationId.isEmpty() || conversationId == conversation;
        }
    };
    using Marks = QHash<QString, QDateTime>; // conversation id -> mark
    // How far before its mark a conversation's synchronisation starts, so
    // that rows the backend timed just before the mark are not passed over.
    static constexpr qint64 kMarginSeconds = 300;

    SyncMarks(yorv::platform::Preferences* preferences, QString userId);

    // Backend rows ("id", "created_at", "conversation_id") that were not
    // stored: their conversation's start stays at or before each one's time
    // until a synchronisation settles it. False when they could not be kept.
    bool hold(const QList<QJsonObject>& rows);
    QList<Hold> holds() const;
    // Removes exactly these entries; ones kept meanwhile stay.
    void release(const QList<Hold>& settled);
    static std::optional<QDateTime> earliest(const QList<Hold>& holds);
    // The earliest of the holds on one conversation.
    static std::optional<QDateTime> earliestFor(const QList<Hold>& holds, const QString& conversationId);

    // Where a synchronisation of one conversation starts: its mark, or the
    // first sign-in where it has no mark, less the margin, and no later than
    // a row held for it.
    static QDateTime startOf(const QString& conversationId, const Marks& marks, const QDateTime& firstLogin,
                             const QList<Hold>& holds);

    // The conversations' marks; none until they were first set for the account.
    std::optional<Marks> marks() const;
    // Whether they were: without reading every conversation's mark.
    bool started() const;
    // Sets the first marks unless some are kept already (another process
    // was first): an installation's starting point, written once. False
    // when the write failed.
    bool startMarks(const Marks& initial);
    // Moves marks forward to these times; a mark already later stays.
    // False when the write failed.
    bool advance(const Marks& to);
    // The whole second at or before a row's creation time (see
    // IsoTime::secondAtOrBefore); none when it has no time.
    static std::optional<QDateTime> holdTime(const QJsonObject& row);

    // The first sign-in on this installation, by the backend's clock (see
    // signInTime); an installation that kept the device's time reads the same.
    std::optional<QDateTime> firstLoginTime() const;
    bool setFirstLoginTime(const QDateTime& time);
    // The account starts afresh on this installation (its store was just
    // emptied for it) at the time it signed in: nothing from before then is
    // fetched, and no conversation has a mark yet.
    static void startAfresh(yorv::platform::Preferences& preferences, const QString& userId, const QDateTime& now);
    // When the backend signed a session in, by the backend's own clock: the
    // issued-at time of its access token, else the account's last sign-in as
    // the backend recorded it; none when it tells neither. The device's clock,
    // which may run minutes fast or slow, never stands in for it.
    static std::optional<QDateTime> signInTime(const yorv::backend::Session& session);
    // The same for the client's current session; none without one.
    static std::optional<QDateTime> signInTimeOf(yorv::backend::SupabaseClient* client);

    // Conversations a background run left for the window.
    QStringList pendingConversations() const;
    // Takes these off the list; ones added meanwhile stay.
    void conversationsSynced(const QStringList& conversationIds);
    static bool addPendingConversation(yorv::platform::Preferences& preferences, const QString& conversationId);

    static QString firstLoginKey(const QString& userId);
    static QString holdsKey(const QString& userId);
    static QString marksKey(const QString& userId);
    static const QString kPendingConversationsKey;

    // The marks an installation started with (and those kept before each
    // conversation had a key of its own), as one "<conversation> <time>"
    // entry each.
    static Marks parseMarks(const QStringList& entries);
    static QStringList markEntries(const Marks& marks);
    // Where each conversation's own mark is kept: this, then its id, the
    // time as its text.
    static QString conversationMarkPrefix(const QString& userId);

private:
    static std::optional<Hold> parse(const QString& entry);

    yorv::platform::Preferences* m_preferences;
    QString m_userId;
};
