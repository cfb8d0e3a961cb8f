/*
 * Reads a JSON matrix of access cases and checks the results that a backend gives for them.
 * loadAccessMatrix parses and validates the whole file and returns either a complete matrix or an
 * error text. Before a case is run, resolvedCase replaces its $name tokens with generated ids and
 * picks the error expected from the backend at hand; expectOutcome then compares the result with
 * it. The ids live in a CaseNames object, so cases that should mean the same row have to share
 * one.
 */
#include "tests/hosted/access_cases.h"

#include "tests/support/build_paths.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUuid>

#include <gtest/gtest.h>

namespace yorv::test {

namespace {

QString casesPath()
{
    return yorv::test::sourceDir() + QStringLiteral("/tests/hosted/access_cases.json");
}

// Flattens the filter into a list of conditions. A plain value means equality: {"id": 5} gives
// (id, eq, 5). An object names its operators, so {"n": {"gt": 1, "lt": 9}} gives two conditions on
// n. An empty operator object gives none.
QList<CaseCondition> conditionsOf(const QJsonObject& where)
{
    QList<CaseCondition> conditions;
    for (auto it = where.begin(); it != where.end(); ++it) {
        if (it.value().isObject()) {
            const QJsonObject op = it.value().toObject();
            for (auto o = op.begin(); o != op.end(); ++o)
                conditions.append(CaseCondition{it.key(), o.key(), o.value()});
        } else {
            conditions.append(CaseCondition{it.key(), QStringLiteral("eq"), it.value()});
        }
    }
    return conditions;
}

// Copies fields without judging them: an absent key or one of the wrong type becomes an empty
// value, and problemOf decides afterwards whether that is acceptable.
AccessCase caseOf(const QJsonObject& o)
{
    AccessCase c;
    c.name = o.value(QStringLiteral("name")).toString();
    c.actor = o.value(QStringLiteral("as")).toString();
    c.op = o.value(QStringLiteral("op")).toString();
    c.table = o.value(QStringLiteral("table")).toString();
    c.where = conditionsOf(o.value(QStringLiteral("where")).toObject());
    // Kept as a raw JSON value because an insert may give one object or an array of them.
    c.row = o.value(QStringLiteral("row"));
    c.set = o.value(QStringLiteral("set")).toObject();
    c.onConflict = o.value(QStringLiteral("on_conflict")).toString();
    c.bucket = o.value(QStringLiteral("bucket")).toString();
    c.path = o.value(QStringLiteral("path")).toString();
    c.upsert = o.value(QStringLiteral("upsert")).toBool();
    c.topic = o.value(QStringLiteral("topic")).toString();
    c.event = o.value(QStringLiteral("event")).toString();
    c.payload = o.value(QStringLiteral("payload")).toObject();
    c.error = o.value(QStringLiteral("error")).toString();
    const QJsonObject errors = o.value(QStringLiteral("errors")).toObject();
    for (auto it = errors.begin(); it != errors.end(); ++it)
        c.errorOn.insert(it.key(), it.value().toString());
    // Set only when the key is there, so that "rows": 0, which demands an empty result, differs
    // from no key, which leaves the count unchecked.
    if (o.contains(QStringLiteral("rows")))
        c.rows = o.value(QStringLiteral("rows")).toInt();
    c.column = o.value(QStringLiteral("column")).toString();
    c.values = o.value(QStringLiteral("values")).toArray();
    for (const QJsonValue& v : o.value(QStringLiteral("only")).toArray())
        c.only.append(v.toString());
    return c;
}

// Returns the first problem found, or an empty string for a usable case. Without these checks a
// misspelt case might run and seem to pass.
QString problemOf(const AccessCase& c)
{
    static const QStringList ops{QStringLiteral("select"), QStringLiteral("insert"), QStringLiteral("update"),
                                 QStringLiteral("delete"), QStringLiteral("upload"), QStringLiteral("join"),
                                 QStringLiteral("broadcast")};
    if (c.name.isEmpty() || c.actor.isEmpty())
        return QStringLiteral("a case needs a name and an actor");
    if (!ops.contains(c.op))
        return QStringLiteral("unknown op \"%1\"").arg(c.op);
    // Upload, join and broadcast are the other known ops and need no table.
    const bool tableOp = c.op == u"select" || c.op == u"insert" || c.op == u"update" || c.op == u"delete";
    if (tableOp && c.table.isEmpty())
        return QStringLiteral("a table op needs a table");
    // Without a filter the statement would apply to the whole table, so such a case is refused
    // while loading.
    if ((c.op == u"update" || c.op == u"delete") && c.where.isEmpty())
        return QStringLiteral("an update or delete needs a filter");
    if (c.op == u"insert" && !c.row.isObject() && !c.row.isArray())
        return QStringLiteral("an insert needs a row");
    if (!c.column.isEmpty() && c.op != u"select")
        return QStringLiteral("only a select checks column values");
    // A misspelt backend name would never match in resolvedCase, and the general error would be
    // expected without notice.
    for (auto it = c.errorOn.begin(); it != c.errorOn.end(); ++it) {
        if (it.key() != u"local" && it.key() != u"postgres")
            return QStringLiteral("errors names an unknown backend \"%1\"").arg(it.key());
    }
    return {};
}

} // namespace

// The error pointer is written without a check, so it must not be null; it is left alone on
// success. The first bad case stops the load, and no partial matrix is returned.
std::optional<AccessMatrix> loadAccessMatrix(QString* error)
{
    QFile file(casesPath());
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(casesPath());
        return std::nullopt;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        *error = QStringLiteral("%1: %2").arg(casesPath(), parseError.errorString());
        return std::nullopt;
    }
    AccessMatrix matrix;
    for (const QJsonValue& u : doc.object().value(QStringLiteral("users")).toArray())
        matrix.users.append(u.toString());
    matrix.signInDomain = doc.object().value(QStringLiteral("sign_in_domain")).toString();
    const QJsonObject userNames = doc.object().value(QStringLiteral("user_names")).toObject();
    for (auto it = userNames.begin(); it != userNames.end(); ++it)
        matrix.userNames.insert(it.key(), it.value().toString());
    const QJsonObject userEmails = doc.object().value(QStringLiteral("user_emails")).toObject();
    for (auto it = userEmails.begin(); it != userEmails.end(); ++it)
        matrix.userEmails.insert(it.key(), it.value().toString());
    QStringList names;
    for (const QJsonValue& v : doc.object().value(QStringLiteral("cases")).toArray()) {
        AccessCase c = caseOf(v.toObject());
        const QString problem = problemOf(c);
        // Names must be unique because failure messages identify a case by its name alone. A
        // duplicate has no problem text of its own, hence the choice in the message.
        if (!problem.isEmpty() || names.contains(c.name)) {
            *error = QStringLiteral("case \"%1\": %2").arg(c.name, problem.isEmpty() ? QStringLiteral("name used twice")
                                                                                     : problem);
            return std::nullopt;
        }
        names.append(c.name);
        matrix.cases.append(std::move(c));
    }
    // Empty lists are refused because a run over no cases would pass without checking anything.
    // The domain must bring its own @ sign.
    if (matrix.users.isEmpty() || matrix.cases.isEmpty() || !matrix.signInDomain.startsWith(u'@')) {
        *error = QStringLiteral("%1 has no users, no cases or no sign-in domain").arg(casesPath());
        return std::nullopt;
    }
    return matrix;
}

// The first use of a name creates a random UUID and later uses return the same one, so "$chat" in
// two cases means one row. A new CaseNames object starts with fresh ids.
QString CaseNames::id(const QString& name)
{
    auto it = m_ids.find(name);
    if (it == m_ids.end())
        it = m_ids.insert(name, QUuid::createUuid().toString(QUuid::WithoutBraces));
    return it.value();
}

// Replaces each $name inside a text and keeps the rest: "room:$chat/x" becomes "room:", the id for
// chat, then "/x". A name starts with a letter and runs as far as letters, digits and underscores
// go, so "$chat_2" is one name, "$chat-2" is chat followed by "-2", and "$5" stays as it is.
QString CaseNames::resolve(const QString& text)
{
    static const QRegularExpression token(QStringLiteral(R"(\$([A-Za-z][A-Za-z0-9_]*))"));
    QString out;
    qsizetype last = 0;
    for (auto it = token.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        out += text.mid(last, match.capturedStart() - last);
        out += id(match.captured(1));
        last = match.capturedEnd();
    }
    // Adds what follows the last token, which is the whole text when there was none.
    return out + text.mid(last);
}

// Walks nested values to any depth. Numbers, booleans and null come back unchanged.
QJsonValue CaseNames::resolve(const QJsonValue& value)
{
    if (value.isString())
        return resolve(value.toString());
    if (value.isObject())
        return resolve(value.toObject());
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue& v : value.toArray())
            out.append(resolve(v));
        return out;
    }
    return value;
}

QJsonObject CaseNames::resolve(const QJsonObject& object)
{
    QJsonObject out;
    // Only values are resolved. A key is a column or field name and is kept even if it contains a
    // dollar sign.
    for (auto it = object.begin(); it != object.end(); ++it)
        out.insert(it.key(), resolve(it.value()));
    return out;
}

// Makes two lists comparable regardless of order, with duplicates kept. Each value is wrapped in
// an array because a JSON document needs an array or object at its top; the text also keeps types
// apart, as 1 gives [1] and "1" gives ["1"]. The order is that of text, so [10] comes before [9],
// which does no harm when both sides are sorted alike.
QStringList sortedJsonTexts(const QJsonArray& values)
{
    QStringList texts;
    for (const QJsonValue& v : values)
        texts.append(QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)));
    texts.sort();
    return texts;
}

// Works on a copy, so the loaded case can be resolved again for another backend. Fields not
// resolved here, such as the table, bucket and event, are taken literally.
AccessCase resolvedCase(const AccessCase& c, CaseNames& names, const QString& backend)
{
    AccessCase r = c;
    // An entry for this backend wins over the general error. That entry may also be empty, which
    // means success is expected on this backend alone.
    r.error = c.errorOn.value(backend, c.error);
    for (CaseCondition& condition : r.where)
        condition.value = names.resolve(condition.value);
    r.row = names.resolve(c.row);
    r.set = names.resolve(c.set);
    r.path = names.resolve(c.path);
    r.topic = names.resolve(c.topic);
    r.payload = names.resolve(c.payload);
    // The cast picks the overload for JSON values, as there is none for arrays; an array goes in,
    // so an array comes out.
    r.values = names.resolve(QJsonValue(c.values)).toArray();
    return r;
}

void expectOutcome(const AccessCase& c, const CaseOutcome& outcome)
{
    const std::string label = c.name.toStdString();
    EXPECT_EQ(outcome.error.toStdString(), c.error.toStdString())
        << "case \"" << label << "\": " << outcome.detail.toStdString();
    // Once either side has an error there are no rows to compare. A mismatch between the two was
    // already reported above, and going on would only add noise.
    if (!outcome.error.isEmpty() || !c.error.isEmpty())
        return;
    // Tests whether a count was given, not whether it is above zero, so an expected 0 is compared
    // too.
    if (c.rows) {
        EXPECT_EQ(outcome.rows, *c.rows) << "case \"" << label << "\"";
    }
    if (!c.column.isEmpty()) {
        EXPECT_EQ(sortedJsonTexts(outcome.values), sortedJsonTexts(c.values))
            << "case \"" << label << "\": values of " << c.column.toStdString();
    }
}

} // namespace yorv::test
