/*
 * Puts an SQLite VFS in front of the default one to keep what a power cut would leave: for each
 * named file, its content at the last successful sync. Calls pass on to the inner VFS; cutOpen
 * notes the file's path, cutSync hands the content to the owning PowerCutVfs, and cutDelete makes
 * it forget the file. writeCutImage then writes the kept database and its log elsewhere, without
 * anything written after their last syncs. Make the object before opening connections and close
 * them before it goes. A mutex guards the kept copies, as connections may sync on different
 * threads.
 */
#include "tests/support/power_cut_vfs.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace yorv::test {
namespace {

// The callbacks find the inner VFS and the kept copies through this pointer. innerVfs() uses it
// unchecked, so it has to be set for as long as SQLite can call in.
PowerCutVfs* g_owner = nullptr;

// A file of the cut VFS: its own header, then the inner VFS's file.
struct CutFile {
    // Must stay first: SQLite knows only this part, and the casts to CutFile rely on both having
    // the same address.
    sqlite3_file base;
    sqlite3_file* inner;
    // SQLite supplies raw memory, so cutOpen constructs this string and cutClose destroys it.
    QString path;
};

// Rounded up to a multiple of 16, so that the inner file behind the header is aligned for any of
// its members. A header of 40 bytes takes (40 + 15) / 16 * 16 = 48.
constexpr std::size_t kHeaderBytes = (sizeof(CutFile) + 15) / 16 * 16;

sqlite3_file* innerOf(sqlite3_file* file)
{
    return reinterpret_cast<CutFile*>(file)->inner;
}

const sqlite3_io_methods& innerMethods(sqlite3_file* file)
{
    return *innerOf(file)->pMethods;
}

// The file's whole content, read through the inner VFS.
QByteArray contentOf(sqlite3_file* inner)
{
    sqlite3_int64 size = 0;
    // An empty file and one whose size cannot be read both give empty bytes.
    if (inner->pMethods->xFileSize(inner, &size) != SQLITE_OK || size <= 0)
        return {};
    QByteArray bytes(static_cast<qsizetype>(size), '\0');
    if (inner->pMethods->xRead(inner, bytes.data(), static_cast<int>(size), 0) != SQLITE_OK)
        return {};
    return bytes;
}

int cutClose(sqlite3_file* file)
{
    auto* cut = reinterpret_cast<CutFile*>(file);
    // The inner file is closed before the path is destroyed by hand; SQLite frees the memory
    // itself and runs no destructors.
    const int rc = cut->inner->pMethods ? cut->inner->pMethods->xClose(cut->inner) : SQLITE_OK;
    cut->path.~QString();
    return rc;
}

int cutRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset)
{
    return innerMethods(file).xRead(innerOf(file), buffer, amount, offset);
}

int cutWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    return innerMethods(file).xWrite(innerOf(file), buffer, amount, offset);
}

int cutTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    return innerMethods(file).xTruncate(innerOf(file), size);
}

int cutSync(sqlite3_file* file, int flags)
{
    // The inner sync comes first, and only its success counts: after a failed one the former copy
    // stays. Temporary files have no path and are not kept.
    const int rc = innerMethods(file).xSync(innerOf(file), flags);
    auto* cut = reinterpret_cast<CutFile*>(file);
    if (rc == SQLITE_OK && g_owner && !cut->path.isEmpty())
        g_owner->synced(cut->path, contentOf(cut->inner));
    return rc;
}

int cutFileSize(sqlite3_file* file, sqlite3_int64* size)
{
    return innerMethods(file).xFileSize(innerOf(file), size);
}

int cutLock(sqlite3_file* file, int level)
{
    return innerMethods(file).xLock(innerOf(file), level);
}

int cutUnlock(sqlite3_file* file, int level)
{
    return innerMethods(file).xUnlock(innerOf(file), level);
}

int cutCheckReservedLock(sqlite3_file* file, int* out)
{
    return innerMethods(file).xCheckReservedLock(innerOf(file), out);
}

int cutFileControl(sqlite3_file* file, int op, void* arg)
{
    return innerMethods(file).xFileControl(innerOf(file), op, arg);
}

int cutSectorSize(sqlite3_file* file)
{
    return innerMethods(file).xSectorSize(innerOf(file));
}

int cutDeviceCharacteristics(sqlite3_file* file)
{
    return innerMethods(file).xDeviceCharacteristics(innerOf(file));
}

int cutShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out)
{
    // Shared memory passes straight through and is not recorded; the -shm file is no part of the
    // cut image.
    return innerMethods(file).xShmMap(innerOf(file), region, size, extend, out);
}

int cutShmLock(sqlite3_file* file, int offset, int n, int flags)
{
    return innerMethods(file).xShmLock(innerOf(file), offset, n, flags);
}

void cutShmBarrier(sqlite3_file* file)
{
    innerMethods(file).xShmBarrier(innerOf(file));
}

int cutShmUnmap(sqlite3_file* file, int deleteFlag)
{
    return innerMethods(file).xShmUnmap(innerOf(file), deleteFlag);
}

// No memory-mapped reads: every page goes through the calls above.
int cutFetch(sqlite3_file*, sqlite3_int64, int, void** out)
{
    *out = nullptr;
    // Success with a null pointer tells SQLite that there is no mapping, and it reads the page
    // with xRead.
    return SQLITE_OK;
}

int cutUnfetch(sqlite3_file*, sqlite3_int64, void*)
{
    return SQLITE_OK;
}

// Version 3 of the table includes the shared-memory calls, which write-ahead logging normally
// needs, and the fetch pair.
const sqlite3_io_methods kMethods = {
    3,
    cutClose,
    cutRead,
    cutWrite,
    cutTruncate,
    cutSync,
    cutFileSize,
    cutLock,
    cutUnlock,
    cutCheckReservedLock,
    cutFileControl,
    cutSectorSize,
    cutDeviceCharacteristics,
    cutShmMap,
    cutShmLock,
    cutShmBarrier,
    cutShmUnmap,
    cutFetch,
    cutUnfetch,
};

// The same file by one name however it was reached.
QString canonical(const QString& path)
{
    // Resolves links and relative parts. A file that does not exist has no canonical path and
    // keeps the name given.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

sqlite3_vfs* innerVfs()
{
    return g_owner->inner();
}

int cutOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    auto* cut = reinterpret_cast<CutFile*>(file);
    // With no methods set, SQLite does not call xClose on a file whose open failed, so the path
    // that was never constructed is not destroyed.
    cut->base.pMethods = nullptr;
    cut->inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kHeaderBytes);
    std::memset(cut->inner, 0, static_cast<std::size_t>(innerVfs()->szOsFile));
    const int rc = innerVfs()->xOpen(innerVfs(), name, cut->inner, flags, outFlags);
    if (rc != SQLITE_OK)
        return rc;
    // Done after the inner open, so that a file just created exists and can be resolved. SQLite
    // passes no name for a temporary file.
    new (&cut->path) QString(name ? canonical(QString::fromUtf8(name)) : QString());
    cut->base.pMethods = &kMethods;
    return SQLITE_OK;
}

int cutDelete(sqlite3_vfs*, const char* name, int syncDir)
{
    const int rc = innerVfs()->xDelete(innerVfs(), name, syncDir);
    // The file is gone by now, so canonical() could not resolve it; the name is used as it comes.
    if (rc == SQLITE_OK && g_owner)
        g_owner->deleted(QString::fromUtf8(name));  // the inner VFS names files by full path
    return rc;
}

int cutAccess(sqlite3_vfs*, const char* name, int flags, int* out)
{
    return innerVfs()->xAccess(innerVfs(), name, flags, out);
}

int cutFullPathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    return innerVfs()->xFullPathname(innerVfs(), name, size, out);
}

void* cutDlOpen(sqlite3_vfs*, const char* name)
{
    return innerVfs()->xDlOpen(innerVfs(), name);
}

void cutDlError(sqlite3_vfs*, int size, char* out)
{
    innerVfs()->xDlError(innerVfs(), size, out);
}

void (*cutDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void)
{
    return innerVfs()->xDlSym(innerVfs(), handle, symbol);
}

void cutDlClose(sqlite3_vfs*, void* handle)
{
    innerVfs()->xDlClose(innerVfs(), handle);
}

int cutRandomness(sqlite3_vfs*, int size, char* out)
{
    return innerVfs()->xRandomness(innerVfs(), size, out);
}

int cutSleep(sqlite3_vfs*, int micros)
{
    return innerVfs()->xSleep(innerVfs(), micros);
}

int cutCurrentTime(sqlite3_vfs*, double* out)
{
    return innerVfs()->xCurrentTime(innerVfs(), out);
}

int cutGetLastError(sqlite3_vfs*, int size, char* out)
{
    // This method may be absent from a VFS; 0 then stands for no error.
    return innerVfs()->xGetLastError ? innerVfs()->xGetLastError(innerVfs(), size, out) : 0;
}

int cutCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out)
{
    // Exists from VFS version 2 on, which the constructor demands of the inner VFS.
    return innerVfs()->xCurrentTimeInt64(innerVfs(), out);
}

// SQLite keeps the pointer it is given at registration, so this has static storage.
sqlite3_vfs g_vfs = {};

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

PowerCutVfs::PowerCutVfs()
{
    // The callbacks share one owner and one VFS record, so a second object would take over the
    // first one's files.
    if (g_owner)
        throw std::logic_error("one power-cut VFS at a time");
    // Registers the built-in VFSes, without which the search below could find none. A null name
    // asks for the current default.
    sqlite3_initialize();
    m_inner = sqlite3_vfs_find(nullptr);
    if (!m_inner || m_inner->iVersion < 2)
        throw std::runtime_error("no default SQLite VFS to stand in front of");
    g_owner = this;
    g_vfs.iVersion = 2;
    // SQLite allocates this many bytes for each file: our header and the inner file behind it.
    g_vfs.szOsFile = static_cast<int>(kHeaderBytes) + m_inner->szOsFile;
    g_vfs.mxPathname = m_inner->mxPathname;
    g_vfs.zName = "yorv-power-cut";
    g_vfs.xOpen = cutOpen;
    g_vfs.xDelete = cutDelete;
    g_vfs.xAccess = cutAccess;
    g_vfs.xFullPathname = cutFullPathname;
    g_vfs.xDlOpen = cutDlOpen;
    g_vfs.xDlError = cutDlError;
    g_vfs.xDlSym = cutDlSym;
    g_vfs.xDlClose = cutDlClose;
    g_vfs.xRandomness = cutRandomness;
    g_vfs.xSleep = cutSleep;
    g_vfs.xCurrentTime = cutCurrentTime;
    g_vfs.xGetLastError = cutGetLastError;
    g_vfs.xCurrentTimeInt64 = cutCurrentTimeInt64;
    // The 1 makes this the default, so connections opened from now on come through here without
    // naming it.
    sqlite3_vfs_register(&g_vfs, 1);
}

PowerCutVfs::~PowerCutVfs()
{
    // Unregistering comes first and the owner is cleared last, so new opens go to the inner VFS
    // again before the pointer is null.
    sqlite3_vfs_unregister(&g_vfs);
    sqlite3_vfs_register(m_inner, 1);
    g_owner = nullptr;
}

void PowerCutVfs::synced(const QString& path, QByteArray bytes)
{
    std::lock_guard lock(m_mutex);
    // The first sync of a path makes its entry; later ones replace the bytes and raise the count.
    Kept& kept = m_kept[path];
    kept.bytes = std::move(bytes);
    ++kept.syncs;
}

void PowerCutVfs::deleted(const QString& path)
{
    std::lock_guard lock(m_mutex);
    // The sync count goes too, so a file made again under this name starts afresh.
    m_kept.remove(path);
}

int PowerCutVfs::syncs(const QString& path) const
{
    std::lock_guard lock(m_mutex);
    // Resolved the same way as at opening, so a link to the file finds its entry.
    return m_kept.value(canonical(path)).syncs;
}

bool PowerCutVfs::writeCutImage(const QString& databasePath, const QString& target) const
{
    std::lock_guard lock(m_mutex);
    const QString path = canonical(databasePath);
    const auto database = m_kept.constFind(path);
    // SQLite names the log after the database's full path, so both are found from the one name.
    const auto log = m_kept.constFind(path + QStringLiteral("-wal"));
    if (database == m_kept.constEnd() && log == m_kept.constEnd())
        return false;
    // Files left beside the target by an earlier image would be taken for this database's log and
    // index.
    QFile::remove(target + QStringLiteral("-wal"));
    QFile::remove(target + QStringLiteral("-shm"));
    // When only the log was ever synced, the database stands as an empty file beside it.
    if (!writeFile(target, database == m_kept.constEnd() ? QByteArray() : database->bytes))
        return false;
    // A missing log is no failure: the image is then the database alone.
    return log == m_kept.constEnd() || writeFile(target + QStringLiteral("-wal"), log->bytes);
}

} // namespace yorv::test
