#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace yorv::plugins {

// A JSON object kept as nothing but its text in the layout
// QJsonDocument::Indented writes, with where each member starts in that
// text; a value is parsed from its member's text when it is read. A change makes the next text by
// copying the members it leaves alone as they stand and writing only those
// it sets, so that beyond the copy of the bytes its cost grows with what it
// changes, not with the size of the object.
class IndentedJson {
public:
    // The order of the members: by code point, as QJsonDocument orders the
    // members of a document it reads. (QString's own order, by UTF-16 unit,
    // differs for characters beyond the Basic Multilingual Plane.)
    struct KeyOrder {
        static int compare(QStringView a, QStringView b);
        bool operator()(const QString& a, const QString& b) const { return compare(a, b) < 0; }
    };
    // Each key set to its value, or removed where it holds none.
    using Changes = std::map<QString, std::optional<QJsonValue>, KeyOrder>;

    // The empty object.
    IndentedJson();

    // The object a document's text holds; none when it holds no object.
    // Text in that layout is kept as it is (each member parsed); text in
    // another (compact, hand-edited, a key twice) is taken as QJsonDocument
    // reads it and kept in the indented layout.
    static std::optional<IndentedJson> fromJson(const QByteArray& bytes);

    // Before members of a text read by fromJson() are copied into a change:
    // makes sure that each stands as QJsonDocument writes it (another
    // writer may space a member, escape a string or write a number
    // otherwise), else writes the whole text again. Once per text read.
    void settleLayout();

    // The whole document's text.
    const QByteArray& text() const { return m_text; }
    qsizetype size() const { return qsizetype(m_starts.size()); }
    bool contains(const QString& key) const;
    // Undefined when the key is absent.
    QJsonValue value(const QString& key) const;
    // In the order of the text.
    QStringList keys() const;

    // The object with the changes made, its text what QJsonDocument writes
    // for it (a text read: once settled); none when they leave the text as
    // it is (a value set to what it was, a key removed that was not there).
    std::optional<IndentedJson> changedBy(const Changes& changes) const;

private:
    // The text as it stands when it is the indented text of an object; with
    // `checked`, each member is parsed to make sure.
    static std::optional<IndentedJson> indexed(const QByteArray& text, bool checked);
    // The object as the whole document reads it, in the indented layout.
    static std::optional<IndentedJson> rendered(const QByteArray& bytes);

    qsizetype memberEnd(qsizetype index) const;
    QByteArrayView member(qsizetype index) const;
    // The key's text as it stands, escaped, without its quotes.
    QByteArrayView keyText(qsizetype index) const;
    QString keyAt(qsizetype index) const;
    QJsonValue valueAt(qsizetype index) const;
    // The first member of [low, high) whose key is not below `key`, and
    // whether its key is `key` (high when every key there is below it).
    std::pair<qsizetype, bool> find(const QString& key, qsizetype low, qsizetype high) const;
    // The same among the members from `from` on, looked for near `from`.
    std::pair<qsizetype, bool> findFrom(const QString& key, qsizetype from) const;

    // While a text is made: members [first, last) of `source`, as they stand.
    void appendMembers(const IndentedJson& source, qsizetype first, qsizetype last);
    void appendMember(QByteArrayView member);
    void close();

    QByteArray m_text;
    // Where each member starts in m_text (its indentation), in key order.
    std::vector<qsizetype> m_starts;
    // False for a text read that settleLayout() has not looked at yet.
    bool m_layoutSettled = true;
};

} // namespace yorv::plugins
