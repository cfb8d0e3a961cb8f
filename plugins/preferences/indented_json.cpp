#include "plugins/preferences/indented_json.h"

#include <QJsonDocument>

namespace yorv::plugins {

namespace {

const QByteArray kOpening = QByteArrayLiteral("{\n");
const QByteArray kClosing = QByteArrayLiteral("\n}\n");

} // namespace

void IndentedJson::keep(const QString& key, const QJsonValue& value)
{
    // A member at the top of a document of its own stands as it does in the
    // whole document: between "{\n" and "\n}\n".
    const QByteArray alone = QJsonDocument(QJsonObject{{key, value}}).toJson(QJsonDocument::Indented);
    m_members[key] = alone.mid(kOpening.size(), alone.size() - kOpening.size() - kClosing.size());
}

QByteArray IndentedJson::text(const QJsonObject& values, const QSet<QString>& touched)
{
    if (m_whole) {
        m_members.clear();
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            keep(it.key(), it.value());
        m_whole = false;
    } else {
        for (const QString& key : touched) {
            if (const auto found = values.constFind(key); found != values.constEnd())
                keep(key, found.value());
            else
                m_members.erase(key);
        }
    }
    if (m_members.empty())
        return QByteArrayLiteral("{\n}\n");
    qsizetype size = kOpening.size() + kClosing.size();
    for (const auto& [key, member] : m_members)
        size += member.size() + 2;
    QByteArray text;
    text.reserve(size);
    text += kOpening;
    for (auto it = m_members.cbegin(); it != m_members.cend(); ++it) {
        if (it != m_members.cbegin())
            text += ",\n";
        text += it->second;
    }
    text += kClosing;
    return text;
}

} // namespace yorv::plugins
