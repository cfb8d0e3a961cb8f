// Where the engine finds the application code, the media module and the
// assets: beside the program in a build, under the prefix once installed.
#include "engine/program_layout.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using yorv::engine::EngineProject;
using yorv::engine::resolveProject;

// Creates an empty file together with its parent folders. Opening for writing is what creates it,
// and false means that failed. A path such as app.so/inner therefore makes app.so a folder, which
// one of the cases below relies on.
bool touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// Runs each case in one temporary tree: the tree is emptied, the listed files are created, then
// the relative folder "data" is resolved against bin and every derived path is compared.
TEST(ProgramLayout, BuildTreeBesideTheProgramThenTheInstalledFoldersThenTheBuildTreeAgain)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The canonical path has no symbolic links in it, so the expected strings do not depend on how
    // the system names its temporary folder.
    const QString root = QDir(dir.path()).canonicalPath();
    const QString bin = root + QStringLiteral("/bin");
    const QString beside = bin + QStringLiteral("/data");
    const QString code = root + QStringLiteral("/lib/yorv_messenger");
    const QString assets = root + QStringLiteral("/share/yorv_messenger");
    // The present files are the input; code and assets are the folders expected back. They differ
    // only for the installed layout, where code is under lib and assets under share.
    struct Case {
        const char* name;
        QStringList present; // the application libraries that exist
        QString code;
        QString assets;
    };
    const QList<Case> cases{
        {"a build: data/ beside the program", {beside + QStringLiteral("/app.so")}, beside, beside},
        {"installed under a prefix", {code + QStringLiteral("/app.so")}, code, assets},
        {"both: the folder beside the program wins", {beside + QStringLiteral("/app.so"), code + QStringLiteral("/app.so")}, beside, beside},
        {"neither: beside the program, whose missing library is reported", {}, beside, beside},
        {"a folder named app.so is no library", {code + QStringLiteral("/app.so/inner")}, beside, beside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, an app.so left by an earlier case would decide the later ones; the
        // "neither" case would find the installed library.
        for (const QString& folder : {bin, root + QStringLiteral("/lib"), root + QStringLiteral("/share")})
            QDir(folder).removeRecursively();
        QDir().mkpath(bin);
        for (const QString& file : c.present)
            ASSERT_TRUE(touch(file)) << file.toStdString();

        // Relative, so it becomes root/bin/data when resolved beside the program.
        EngineProject project("data");
        project.setEntrypoint("yorvBackgroundPushMain");
        project.setEntrypointArguments({"--push-wake", "{}"});
        const EngineProject resolved = resolveProject(project, bin);
        EXPECT_EQ(QString::fromStdString(resolved.dataFolder()), c.code);
        EXPECT_EQ(QString::fromStdString(resolved.assetsPath()), c.assets);
        // Both library paths follow the code folder, not the assets folder: when installed, app.so
        // and media.so are expected under lib/yorv_messenger.
        EXPECT_EQ(QString::fromStdString(resolved.applicationLibraryPath()), c.code + QStringLiteral("/app.so"));
        EXPECT_EQ(QString::fromStdString(resolved.mediaLibraryPath()), c.code + QStringLiteral("/media.so"));
        // Only the folders change.
        EXPECT_EQ(resolved.entrypoint(), "yorvBackgroundPushMain");
        EXPECT_EQ(resolved.entrypointArguments(), (std::vector<std::string>{"--push-wake", "{}"}));
    }
}

// The program's folder, /usr/bin here, has no influence on the result. The closing slash is
// dropped: "/opt/yorv/data/" comes back as "/opt/yorv/data".
TEST(ProgramLayout, AnAbsoluteFolderIsTakenAsItIsWithTheAssetsInside)
{
    const EngineProject resolved = resolveProject(EngineProject("/opt/yorv/data/"), QStringLiteral("/usr/bin"));
    EXPECT_EQ(resolved.dataFolder(), "/opt/yorv/data");
    EXPECT_EQ(resolved.assetsPath(), "/opt/yorv/data");
}

} // namespace
