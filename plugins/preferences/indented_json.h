#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <map>

namespace yorv::plugins {

// The text of an object as QJsonDocument::Indented writes it, made from the
// members kept of the last text: a change writes again only the members it
// touched. A file of many values rewritten for a change of one costs the
// copy of its text, not the writing of every value.
class IndentedJson {
public:
    // The text of values, which differ from those of the last call only in
    // the touched keys (all of them the first time and after forget()).
    QByteArray text(const QJsonObject& values, const QSet<QString>& touched);
    // The next text is made whole.
    void forget() { m_whole = true; }

private:
    void keep(const QString& key, const QJsonValue& value);

    bool m_whole = true;
    // Each member as it stands in the document: indented, without the comma.
    std::map<QString, QByteArray> m_members;
};

} // namespace yorv::plugins
