/*
 * Turns a project's data folder into absolute code and assets folders by testing where the
 * application library really lies. An absolute folder skips the test; a relative one is tried
 * beside the program, then in the installed layout. The caller's project is not changed: the
 * result is a copy.
 */
#include "engine/program_layout.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

// The install rules' folders, relative to the folder of the installed
// program; the build passes them in (engine/CMakeLists.txt).
#if !defined(YORV_INSTALLED_CODE_FOLDER) || !defined(YORV_INSTALLED_ASSETS_FOLDER)
#error "the build names the installed code and assets folders"
#endif

namespace yorv::engine {

namespace {

// Asks a throwaway project for the path, so the test uses the same file name as the later load. A
// directory of that name does not count.
bool holdsApplicationLibrary(const QString& folder)
{
    return QFileInfo(QString::fromStdString(EngineProject(folder.toStdString()).applicationLibraryPath())).isFile();
}

EngineProject withFolders(const EngineProject& project, const QString& code, const QString& assets)
{
    EngineProject resolved = project;
    // cleanPath folds the ".." of the installed layout: /usr/bin/../lib/x becomes /usr/lib/x.
    resolved.setDataFolder(QDir::cleanPath(code).toStdString());
    resolved.setAssetsFolder(QDir::cleanPath(assets).toStdString());
    return resolved;
}

} // namespace

EngineProject resolveProject(const EngineProject& project, const QString& programFolder)
{
    const QString name = QString::fromStdString(project.dataFolder());
    if (QDir::isAbsolutePath(name))
        return withFolders(project, name, name);

    const QDir program(programFolder);
    const QString beside = program.filePath(name);
    if (holdsApplicationLibrary(beside))
        return withFolders(project, beside, beside);

    const QString installedCode = program.filePath(QStringLiteral(YORV_INSTALLED_CODE_FOLDER));
    if (holdsApplicationLibrary(installedCode))
        return withFolders(project, installedCode, program.filePath(QStringLiteral(YORV_INSTALLED_ASSETS_FOLDER)));

    return withFolders(project, beside, beside);
}

EngineProject resolveProject(const EngineProject& project)
{
    // Needs a live application object; both the headless run and the view controller check for one
    // first.
    return resolveProject(project, QCoreApplication::applicationDirPath());
}

} // namespace yorv::engine
