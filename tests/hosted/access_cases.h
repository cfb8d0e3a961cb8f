#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace yorv::test {

// One filter of a table case: `column <op> value` with op eq, neq, gt, gte,
// lt, lte, like or ilike (with * as the wildcard, as the table API writes
// it) or is (null only).
struct CaseCondition {
    QString column;
    QString op;
    QJsonValue value;
};

// One row of the access matrix, run in file order against each backend.
// Actors: a user name of the fixture ("A", "B", "C"), "anon" or "service".
// Ops: select, insert (an upsert with on_conflict), update, delete on a
// table; upload to a bucket; join or broadcast on a private topic.
struct AccessCase {
    QString name;
    QString actor;
    QString op;
    QString table;
    QList<CaseCondition> where;
    QJsonValue row;          // insert: one object or an array of objects
    QJsonObject set;         // update
    QString onConflict;      // insert: comma-separated conflict columns
    QString bucket;          // upload
    QString path;            // upload
    bool upsert = false;     // upload
    QString topic;           // join, broadcast (without "realtime:")
    QString event;           // broadcast
    QJsonObject payload;     // broadcast
    QString error;           // expected SQL state; empty means success
    QHash<QString, QString> errorOn; // a backend's own answer where it differs (local: a storage code)
    std::optional<int> rows; // select: rows seen; update, delete: rows touched
    QString column;          // select: the column whose values are checked
    QJsonArray values;       // select: those values, in any order
    QStringList only;        // backends that run it; empty means all

    bool runsOn(const QString& backend) const { return only.isEmpty() || only.contains(backend); }
};

struct AccessMatrix {
    QStringList users;
    // The sign-in domain both backends are configured with for the run.
    QString signInDomain;
    // Each user's name: its sign-in e-mail is the name with the sign-in
    // domain, unless userEmails gives it another one.
    QHash<QString, QString> userNames;
    QHash<QString, QString> userEmails;
    QList<AccessCase> cases;

    QString userName(const QString& user) const { return userNames.value(user, user.toLower()); }
    QString email(const QString& user) const { return userEmails.value(user, userName(user) + signInDomain); }
};

// Reads the shared case table; nullopt with *error when it is malformed.
std::optional<AccessMatrix> loadAccessMatrix(QString* error);

// "$name" tokens in case texts stand for ids: users are bound by the runner,
// every other name gets a fresh UUID on first use.
class CaseNames {
public:
    void bind(const QString& name, const QString& id) { m_ids.insert(name, id); }
    QString id(const QString& name);
    QString resolve(const QString& text);
    QJsonValue resolve(const QJsonValue& value);
    QJsonObject resolve(const QJsonObject& object);

private:
    QHash<QString, QString> m_ids;
};

// Compact JSON texts of the values, sorted, so two answers compare as sets.
QStringList sortedJsonTexts(const QJsonArray& values);

// What one backend answered to a case, in the terms of the table.
struct CaseOutcome {
    QString error;      // SQL state, empty on success
    QString detail;     // the backend's own words, for the failure message
    int rows = -1;
    QJsonArray values;
};

// The case with every "$name" replaced by its id, and the error expected
// from `backend` ("local" or "postgres").
AccessCase resolvedCase(const AccessCase& c, CaseNames& names, const QString& backend);
// Checks an outcome against the (resolved) case with gtest expectations.
void expectOutcome(const AccessCase& c, const CaseOutcome& outcome);

} // namespace yorv::test
