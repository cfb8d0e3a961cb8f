#pragma once

#include "store/database.h"

#include <QString>

namespace yorv::local {

// The one SQLite file behind every service (DIR/backend.db) and the data
// folder that also holds the signing secret and stored objects.
class Store {
public:
    bool open(const QString& dataDir, QString* error);

    Database& db() { return m_db; }
    QString dataDir() const { return m_dataDir; }
    // DIR/objects, created readable by the owner only; empty on failure.
    QString objectsDir();

    // member(c): the user has a participants row in c.
    bool isMember(const QString& userId, const QString& conversationId);
    // contact(x): the user and x share a conversation.
    bool isContact(const QString& userId, const QString& otherId);
    // The account's sign-in e-mail, in lower case; empty when there is no
    // such account.
    QString accountEmail(const QString& userId);
    // The session named by a token's "session_id" is still the user's: not
    // signed out, and its refresh chain not revoked.
    bool isLiveSession(const QString& userId, const QString& sessionId);

private:
    QString userNamesClashingInCase();

    Database m_db;
    QString m_dataDir;
};

} // namespace yorv::local
