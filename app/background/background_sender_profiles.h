#pragma once

#include <QCoroTask>
#include <QString>

#include <chrono>

class DatabaseService;

// Makes sure a sender of a synchronised conversation has a local user row
// with a readable name, in the background process: the backend's profile
// when it can be read, a fallback name after six failed attempts.
class BackgroundSenderProfiles {
public:
    static constexpr int kMaxRetry = 5;

    // The first wait between attempts (then doubled each time), and how
    // long one profile query may take.
    explicit BackgroundSenderProfiles(std::chrono::milliseconds firstRetryWait = std::chrono::seconds(1),
                                      std::chrono::milliseconds queryTimeout = std::chrono::seconds(5))
        : m_firstRetryWait(firstRetryWait), m_queryTimeout(queryTimeout)
    {
    }

    // Never fails. Each write, and each attempt after a wait, goes ahead only
    // while currentUserId (the owner) is still the store's current user:
    // nothing of an account that ended meanwhile reaches the next one's store.
    QCoro::Task<void> ensureSenderProfile(QString senderId, DatabaseService* database, QString currentUserId) const;
    QCoro::Task<void> fetchAndUpdateProfile(QString senderId, DatabaseService* database, QString owner,
                                            int retry) const;
    static QCoro::Task<void> createFallbackProfile(QString senderId, DatabaseService* database, QString owner);

    // "User", or a name beginning "user_" or "Unknown".
    static bool isGenericName(const QString& displayName);
    static QString shortId(const QString& senderId);

private:
    // True (logged) once owner is no longer the store's current user.
    static QCoro::Task<bool> accountEnded(DatabaseService* database, QString owner, QString senderId);

    std::chrono::milliseconds m_firstRetryWait;
    std::chrono::milliseconds m_queryTimeout;
};
