#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <functional>

namespace yorv::backend {

// What one postgres_changes binding listens to.
struct PostgresChangesBinding {
    QString event = QStringLiteral("*");  // INSERT, UPDATE, DELETE or *
    QString schema = QStringLiteral("public");
    QString table;
    QString filter;  // empty for none, else "<column>=<op>.<value>"

    QJsonObject toJson() const;
    // Matches the server's echo of this binding.
    bool matches(const QJsonObject& echoed) const;

    // "<column>=in.(\"a\",\"b\")". A binding names at most 100 values; use
    // inFilters() to split longer lists over several bindings.
    static QString inFilter(const QString& column, const QStringList& values);
    static QStringList inFilters(const QString& column, const QStringList& values, int perFilter = 100);
};

// One row change as delivered to a binding's callback.
struct PostgresChangeEvent {
    QString type;  // INSERT, UPDATE or DELETE
    QString schema;
    QString table;
    QString commitTimestamp;
    QJsonArray columns;
    QJsonObject record;     // the new row (INSERT, UPDATE)
    QJsonObject oldRecord;  // UPDATE: at least the key; DELETE: the key
    QJsonValue errors;

    // Whether the service said something went wrong with this change (an
    // "errors" that is neither null nor an empty list): over its size
    // limit it leaves out the longer values of the record.
    bool valuesLeftOut() const;

    // Reads the payload's "data" object; false when it is not one.
    static bool fromData(const QJsonObject& data, PostgresChangeEvent& out);
};

using PostgresChangesCallback = std::function<void(const PostgresChangeEvent& change)>;
// Broadcast: the inner payload of {"type":"broadcast","event":…,"payload":…}.
using BroadcastCallback = std::function<void(const QString& event, const QJsonObject& payload)>;

} // namespace yorv::backend
