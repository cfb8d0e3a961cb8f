#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace yorv::plugins {

// Where the dynamic loader looks for a shared library, in its order.
struct LibrarySearchRoots {
    // The folders of LD_LIBRARY_PATH, in order.
    QStringList libraryPath;
    // The loader's configuration ("/etc/ld.so.conf"), with its includes.
    QString loaderConfig;
    // The folders searched last.
    QStringList defaultFolders;

    // This process's roots: its LD_LIBRARY_PATH, /etc/ld.so.conf and the
    // system's default folders.
    static LibrarySearchRoots system();
};

// The folders a loader configuration names, includes expanded in place
// (relative patterns against the including file's folder, each file read
// once), in the order the loader reads them.
QStringList loaderConfigFolders(const QString& configPath);

// The full path of `fileName` (for example "libmpv.so.2") in the first root
// that holds it, without loading it; none when no root does.
std::optional<QString> locateSharedLibrary(const QString& fileName, const LibrarySearchRoots& roots);

} // namespace yorv::plugins
