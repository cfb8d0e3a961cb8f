#pragma once

#include <QString>
#include <QTemporaryDir>

namespace yorv::test {

// A filesystem of its own for one test, to fill up as a user's disk fills
// up: a tmpfs of a few pages mounted on a temporary folder (tests run as
// root), unmounted and removed again when the object goes, whatever the
// test did. Where the mount is refused (no root, no mount namespace),
// isMounted() is false and whyNotMounted() says why, for GTEST_SKIP:
//
//     SmallFilesystem disk;
//     if (!disk.isMounted())
//         GTEST_SKIP() << disk.whyNotMounted().toStdString();
//
// fill() takes every free byte with a file of its own ("filler"), so that
// the next write that needs room fails with ENOSPC ("No space left on
// device"); makeRoom() gives it all back.
class SmallFilesystem {
public:
    static constexpr qint64 kDefaultBytes = 1024 * 1024;

    explicit SmallFilesystem(qint64 bytes = kDefaultBytes);
    ~SmallFilesystem();
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    bool isMounted() const { return m_mounted; }
    QString whyNotMounted() const { return m_whyNot; }
    // The mounted folder (0700), and a path inside it.
    QString path() const { return m_dir.path(); }
    QString filePath(const QString& name) const;

    // Fills the filesystem, then gives back `leaving` bytes (rounded up to
    // whole pages), so a write of more than that fails part-way. False
    // when the filler could not be written.
    bool fill(qint64 leaving = 0);
    // Removes the filler.
    void makeRoom();
    // What a new file may still take, as the filesystem counts it.
    qint64 bytesFree() const;

private:
    QString fillerPath() const;

    QTemporaryDir m_dir;
    bool m_mounted = false;
    QString m_whyNot;
};

// A folder whose disk a test fills up: the small filesystem where it can be
// mounted, else a plain temporary folder where every checked file
// replacement of this process (platform::FileReplacement) fails with
// ENOSPC once it has written `leaving` bytes. Only what goes through the
// checked replacement meets the stand-in; writers of other kinds (SQLite,
// another process) need the real one (`isReal()`).
class FillableFolder {
public:
    explicit FillableFolder(qint64 bytes = SmallFilesystem::kDefaultBytes);
    ~FillableFolder();
    FillableFolder(const FillableFolder&) = delete;
    FillableFolder& operator=(const FillableFolder&) = delete;

    bool isValid() const { return m_disk.isMounted() || m_plain.isValid(); }
    bool isReal() const { return m_disk.isMounted(); }
    // Why the folder is no real small filesystem; empty when it is.
    QString whyNotReal() const { return m_disk.whyNotMounted(); }
    QString path() const;
    QString filePath(const QString& name) const;

    bool fill(qint64 leaving = 0);
    void makeRoom();

private:
    SmallFilesystem m_disk;
    QTemporaryDir m_plain;
    bool m_hooked = false;
};

} // namespace yorv::test
