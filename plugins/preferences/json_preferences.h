#pragma once

#include "platform/file_stamp.h"
#include "platform/preferences.h"
#include "plugins/preferences/indented_json.h"

#include <QJsonValue>
#include <QMutex>

#include <functional>
#include <memory>

namespace yorv::plugins {

// Preferences as one JSON file of typed values, written whole or not at all
// (the checked platform::FileReplacement) under a lock the kernel holds
// (platform::FileLock), with the changes since its last whole write in a
// journal beside it ("<file>.journal"): a change that only sets values is
// one record appended to the journal, so that its cost does not grow with
// what the file holds; the file is written whole again once the journal
// has grown past the file's size, and by every change that removes a value
// (so that what was removed is gone from the disk). A write that fails (a
// full disk) leaves both files as they were and returns false,
// lastWriteError() saying why. Reads use the values
// last read or written while the file is the same version; they see changes
// that another process of the application wrote since the last read. Each
// change is a read-change-write under the lock, so another process's writes
// stay; edit() makes several changes in one write.
//
// A file that is absent holds nothing. One that is there but cannot be read
// (an open error, a short read, a descriptor limit, an I/O error) is no
// answer: the read throws PlatformError, the write returns false, nothing is
// kept from it and the next call reads again. One that reads whole but does
// not parse is moved aside as "<file>.damaged-<UTC time>", the loss logged,
// and only then do the preferences start over empty.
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
    // One read-change-write under the file's lock: the changes are made
    // from the values on disk now.
    bool change(const std::function<IndentedJson::Changes(const IndentedJson&)>& changesOf);
    // Brings m_values up to the file's version; throws when it cannot be read.
    void refreshLocked() const;
    // False when the file changed while a damaged one was to be moved aside.
    bool refreshOnce() const;
    // The file's bytes; none when it is absent. Throws when it is there and
    // cannot be read whole.
    std::optional<QByteArray> readFile() const;
    bool keepDamagedCopy(const QByteArray& bytes, const platform::FileStamp& read) const;
    QString lockPath() const;
    QString journalPath() const;
    // Takes in the journal's records from m_journalEnd on; throws when the
    // journal is there and cannot be read.
    void readJournal() const;
    // Settles m_values' layout (IndentedJson::settleLayout); a text laid
    // out anew is no longer the file's own.
    void settleLayout() const;
    // Writes the change: a record of the journal, then, when `whole`, the
    // whole file; throws PlatformError when the change is not on the disk.
    void writeChange(const IndentedJson::Changes& changes, const IndentedJson& changed, bool whole);

    QString m_filePath;
    mutable QMutex m_mutex;
    // The values as the file's text: a change copies the members it leaves
    // alone and writes only those it sets.
    mutable IndentedJson m_values;
    // The version of the file m_values came from; none before the first read.
    mutable std::optional<platform::FileStamp> m_loadedStamp;
    // The journal as last read, and how far its whole records go.
    mutable std::optional<platform::FileStamp> m_journalStamp;
    mutable qint64 m_journalEnd = 0;
    // Whether the file's text is the one m_values was read as (not one in
    // another layout, which the next change writes whole).
    mutable bool m_fileInOurLayout = true;
    int m_writes = 0;
    // A change holds the file's lock (a damaged file is then moved aside
    // under it).
    bool m_writing = false;
    std::optional<platform::PlatformError> m_lastWriteError;
};

// The preferences file of the application documents folder.
std::shared_ptr<platform::Preferences> createSystemPreferences();

} // namespace yorv::plugins
