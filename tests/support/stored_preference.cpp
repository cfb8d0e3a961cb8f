/*
 * Opens the preferences afresh on each call and tries one typed getter after another; the first
 * that yields a value decides the text. A stored empty string therefore looks the same as a
 * missing key.
 */
#include "tests/support/stored_preference.h"

#include "plugins/preferences/json_preferences.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace yorv::test {

QString storedPreference(const QString& dataHome, const QString& key)
{
    try {
        const yorv::plugins::JsonPreferences preferences(dataHome + QStringLiteral("/preferences.json"));
        if (const auto text = preferences.getString(key))
            return *text;
        if (const auto number = preferences.getInt(key))
            return QString::number(*number);
        if (const auto truth = preferences.getBool(key))
            return *truth ? QStringLiteral("true") : QStringLiteral("false");
        if (const auto number = preferences.getDouble(key))
            return QString::number(*number);
        if (const auto list = preferences.getStringList(key))
            return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(*list)).toJson(QJsonDocument::Compact));
    } catch (const std::exception&) {
        // A file being replaced as it is read: no answer this time.
    }
    return {};
}

} // namespace yorv::test
