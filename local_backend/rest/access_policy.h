#pragma once

#include "rest/value_codec.h"
#include "store/database.h"
#include "store/table_catalog.h"

#include <QSet>
#include <QString>

namespace yorv::local {

class Store;

// The row rules of every table for role "authenticated" (caller `uid`).
// Reads, updates and deletes get an SQL predicate over the table's own
// columns; inserts and the new row of an update are checked here in code.
class AccessPolicy {
public:
    // `signInDomain`: what the client appends to a user name to form the
    // account's e-mail ("@yorv.chat").
    AccessPolicy(Store& store, QString signInDomain) : m_store(store), m_signInDomain(std::move(signInDomain).toLower())
    {
    }

    SqlFragment selectUsing(const TableDef& table, const QString& uid) const;
    SqlFragment updateUsing(const TableDef& table, const QString& uid) const;
    SqlFragment deleteUsing(const TableDef& table, const QString& uid) const;

    bool insertCheck(const TableDef& table, const QString& uid, const Row& row) const;
    bool updateCheck(const TableDef& table, const QString& uid, const Row& row) const;

    // Server-side triggers. The update one guards callers under the row rules
    // only: the service role advances a message's status and times.
    void beforeInsert(const TableDef& table, Row& row) const;
    void beforeUpdate(const TableDef& table, const Row& old, Row& row) const;
    // A caller's update of this row is dropped without an error (it touches
    // no row): a profile's user name never changes.
    bool dropsUpdate(const TableDef& table, const Row& old, const Row& row) const;

    // The participants rule checked after the whole request: each touched
    // conversation has at most two rows and one of them is the caller's.
    bool participantsAfterRequest(const QString& uid, const QSet<QString>& conversations) const;

private:
    // A profile's user name is its account's, whatever the case: the
    // account's e-mail is exactly the name followed by the sign-in domain.
    // The part before "@" alone is not enough, as sign-up takes any domain:
    // nobody takes a name that another person may register later.
    bool isOwnUserName(const QString& uid, const QVariant& username) const;

    Store& m_store;
    QString m_signInDomain;
};

} // namespace yorv::local
