#pragma once

#include "platform/file_stamp.h"
#include "platform/preferences.h"
#include "plugins/preferences/indented_json.h"

#include <QJsonObject>
#include <QMutex>
#include <QSet>

#include <functional>
#include <memory>

namespace yorv::plugins {

// Preferences as one JSON file of typed values, written whole or not at all
// (the checked platform::FileReplacement) under a lock the kernel holds
// (platform::FileLock); a write that fails (a full disk) leaves the file as
// it was and returns false, lastWriteError() saying why. Reads use the values
// last read or written while the file is the same version; they see changes
// that another process of the application wrote since the last read. Each
// change is a read-change-write under the lock, so another process's writes
// stay; edit() makes several changes in one write.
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
    std::optional<platform::PlatformError> lastWriteError() const override;

    QString filePath() const { return m_filePath; }
    // How many times this instance wrote the file (tests, benchmarks).
    int writeCount() const { return m_writes; }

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
    // The version of the file m_values came from; none before the first read.
    mutable std::optional<platform::FileStamp> m_loadedStamp;
    int m_writes = 0;
    std::optional<platform::PlatformError> m_lastWriteError;
    // The file's text, made again only where the values changed: the keys
    // the change being made touched, over the file this instance wrote last.
    IndentedJson m_text;
    QSet<QString> m_touched;
    std::optional<platform::FileStamp> m_textStamp;
};

// The preferences file of the application documents folder.
std::shared_ptr<platform::Preferences> createSystemPreferences();

} // namespace yorv::plugins
