#pragma once

#include "platform/preferences.h"

#include <QHash>
#include <QVariant>

namespace yorv::test {

// Preferences kept in memory, for tests that need the preferences service.
class InMemoryPreferences : public yorv::platform::Preferences {
public:
    std::optional<QString> getString(const QString& key) const override { return get<QString>(key); }
    std::optional<qint64> getInt(const QString& key) const override { return get<qint64>(key); }
    std::optional<bool> getBool(const QString& key) const override { return get<bool>(key); }
    std::optional<double> getDouble(const QString& key) const override { return get<double>(key); }
    std::optional<QStringList> getStringList(const QString& key) const override
    {
        return get<QStringList>(key);
    }

    bool setString(const QString& key, const QString& value) override { return set(key, value); }
    bool setInt(const QString& key, qint64 value) override { return set(key, value); }
    bool setBool(const QString& key, bool value) override { return set(key, value); }
    bool setDouble(const QString& key, double value) override { return set(key, value); }
    bool setStringList(const QString& key, const QStringList& value) override
    {
        return set(key, value);
    }

    bool remove(const QString& key) override
    {
        m_values.remove(key);
        return true;
    }
    bool containsKey(const QString& key) const override { return m_values.contains(key); }
    QStringList keys() const override { return m_values.keys(); }

private:
    template <typename T>
    std::optional<T> get(const QString& key) const
    {
        const auto it = m_values.constFind(key);
        if (it == m_values.constEnd() || !it->canConvert<T>())
            return std::nullopt;
        return it->value<T>();
    }
    bool set(const QString& key, const QVariant& value)
    {
        m_values.insert(key, value);
        return true;
    }

    QHash<QString, QVariant> m_values;
};

} // namespace yorv::test
