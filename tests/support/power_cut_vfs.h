#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <mutex>

struct sqlite3_vfs;

namespace yorv::test {

// SQLite's files as a power cut would leave them: a VFS in front of the
// default one, made the default while it lives, that keeps each file's
// bytes as of its last sync. What was written but not yet synced is what
// the cut takes back.
//
// One at a time; every connection opened while it lives goes through it.
class PowerCutVfs {
public:
    PowerCutVfs();
    ~PowerCutVfs();
    PowerCutVfs(const PowerCutVfs&) = delete;
    PowerCutVfs& operator=(const PowerCutVfs&) = delete;

    // The database at that path and its write-ahead log as they were at
    // their last syncs, written to target and target + "-wal": a copy to
    // open as the next start after the cut would. False when it could not
    // be written or the database was never synced.
    bool writeCutImage(const QString& databasePath, const QString& target) const;
    // How often the file at that path was synced.
    int syncs(const QString& path) const;

    // For the VFS's own callbacks.
    void synced(const QString& path, QByteArray bytes);
    void deleted(const QString& path);
    sqlite3_vfs* inner() const { return m_inner; }

private:
    struct Kept {
        QByteArray bytes;
        int syncs = 0;
    };
    mutable std::mutex m_mutex;
    QHash<QString, Kept> m_kept;
    sqlite3_vfs* m_inner = nullptr;
};

} // namespace yorv::test
