#pragma once

#include "platform/preferences.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMutex>

#include <functional>
#include <memory>

namespace yorv::plugins {

// Preferences as one JSON file of typed values, written atomically (QSaveFile)
// under a lock file. Reads see changes that another process of the
// application wrote since the last read.
class JsonPreferences final : public platform::Preferences {
public:
    explicit JsonPreferences(QString filePath);

    std::optional<QString> getString(const QString& key) const override;
    std::optional<qint64> getInt(const QString& key) const override;
    std::optional<bool> getBool(const QString& key) const override;
    std::optional<double> getDouble(const QString& key) const override;
    std::optional<QStringList> getStringList(const QString& key) const override;

    bool setString(const QString& key, const QString& value) override;
    bool setInt(const QString& key, qint64 value) override;
    bool setBool(const QString& key, bool value) override;
    bool setDouble(const QString& key, double value) override;
    bool setStringList(const QString& key, const QStringList& value) override;

    bool updateStringList(const QString& key, const std::function<QStringList(QStringList)>& change) override;
    bool edit(const std::function<void(platform::PreferencesEdit&)>& change) override;
    bool remove(const QString& key) override;
    bool containsKey(const QString& key) const override;
    QStringList keys() const override;

    QString filePath() const { return m_filePath; }

private:
    // A stored value: {"type": ..., "value": ...}; empty when absent or of
    // another type.
    QJsonValue typedValue(const QString& key, const QString& type) const;
    bool setTyped(const QString& key, const QString& type, const QJsonValue& value);
    bool change(const std::function<void(QJsonObject&)>& edit);
    void refreshLocked() const;
    QJsonObject readFile() const;

    QString m_filePath;
    mutable QMutex m_mutex;
    mutable QJsonObject m_values;
    mutable QDateTime m_loadedModified;
    mutable qint64 m_loadedSize = -1;
};

// The preferences file of the application documents folder.
std::shared_ptr<platform::Preferences> createSystemPreferences();

} // namespace yorv::plugins
