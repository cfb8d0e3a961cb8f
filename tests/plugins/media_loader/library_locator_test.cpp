/*
 * Checks the search for a shared library in the places a loader would look. The fixture builds a
 * small tree in a temporary folder, and roots() describes it as environment folders, a
 * configuration file and default folders. The tests put a file with the library's name into chosen
 * folders and compare what locateSharedLibrary answers; loaderConfigFolders is checked by itself
 * on the same configuration. The last test leaves the tree for the real system, so it needs libmpv
 * installed.
 */
#include "plugins/media_loader/library_locator.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace yorv::plugins {
namespace {

constexpr const char* kLibrary = "libexample.so.2";

// A loader's world in a temporary folder: library folders, a configuration
// with an include, and default folders. Paths in the tables are relative to it.
class LibraryLocatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        for (const char* folder : {"env", "env2", "listed", "included", "absolute", "defaults", "conf.d", "other"})
            ASSERT_TRUE(QDir(m_dir.path()).mkpath(QLatin1String(folder)));
        // Each file tries one rule: b.conf has a comment to cut off after its folder, a.conf names
        // a folder only inside a comment, and ignored.txt would add "other" if the include pattern
        // were not respected.
        write(QStringLiteral("conf.d/b.conf"), QStringLiteral("%1 # folders from an include\n").arg(path("included")));
        write(QStringLiteral("conf.d/a.conf"), QStringLiteral("\n# nothing here but a comment: %1\n").arg(path("other")));
        write(QStringLiteral("conf.d/ignored.txt"), path("other"));
        write(QStringLiteral("absolute.conf"), path("absolute") + u'\n');
        // The relative pattern has to be resolved against the configuration's own folder, not the
        // working directory. The last line includes the file itself, which would never end if
        // files already read were not skipped.
        write(QStringLiteral("ld.so.conf"),
              QStringLiteral("include conf.d/*.conf\n%1\ninclude %2\nhwcap 0 nosegneg\ninclude ld.so.conf\n")
                  .arg(path("listed"), path("absolute.conf")));
    }

    QString path(const QString& relative) const { return m_dir.filePath(relative); }
    QString path(const char* relative) const { return path(QLatin1String(relative)); }

    void write(const QString& relative, const QString& text) const
    {
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }

    LibrarySearchRoots roots() const
    {
        // The order of the members is the order of the search: environment, configuration,
        // defaults.
        return {{path("env"), path("env2")}, path("ld.so.conf"), {path("defaults")}};
    }

    QTemporaryDir m_dir;
};

TEST_F(LibraryLocatorTest, TheConfigurationNamesItsFoldersWithIncludesInPlace)
{
    // Includes sorted by name, each file read once (the self-include ends),
    // comments, "hwcap" lines and files the pattern does not match left out.
    EXPECT_EQ(loaderConfigFolders(path("ld.so.conf")),
              (QStringList{path("included"), path("listed"), path("absolute")}));
    // A configuration that does not exist gives no folders and is not an error.
    EXPECT_EQ(loaderConfigFolders(path("missing.conf")), QStringList());
}

TEST_F(LibraryLocatorTest, TheLibraryIsFoundInTheLoadersOrder)
{
    struct Case {
        const char* name;
        QStringList placedIn;     // folders that hold the library
        const char* expectedIn;   // the folder of the answer; null for none
    };
    const Case cases[] = {
        {"first LD_LIBRARY_PATH folder wins", {"env", "listed", "defaults"}, "env"},
        {"second LD_LIBRARY_PATH folder", {"env2", "defaults"}, "env2"},
        {"a folder the configuration lists", {"listed", "defaults"}, "listed"},
        {"a folder of an included file", {"included", "listed"}, "included"},
        {"a folder of an include with an absolute path", {"absolute", "defaults"}, "absolute"},
        {"a default folder last", {"defaults"}, "defaults"},
        {"a folder only a comment names", {"other"}, nullptr},
        {"nowhere", {}, nullptr},
    };
    // The library is put into all folders of a row at once, and the earliest in the search must
    // win: with "included" and "listed" it is "included", because the include line stands above
    // the other in the configuration.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& folder : c.placedIn) {
            QFile library(path(folder) + QStringLiteral("/") + QLatin1String(kLibrary));
            ASSERT_TRUE(library.open(QIODevice::WriteOnly));
            // The literal is in two pieces because a hex escape takes in every hex digit after it,
            // and the E would be read as part of the number.
            library.write("\x7f" "ELF");
        }
        const auto found = locateSharedLibrary(QLatin1String(kLibrary), roots());
        if (c.expectedIn)
            EXPECT_EQ(found.value_or(QString()), path(c.expectedIn) + QStringLiteral("/") + QLatin1String(kLibrary));
        else
            EXPECT_FALSE(found.has_value()) << found.value_or(QString()).toStdString();
        // A copy left in "env" would win in every later row, so each row takes its files away
        // again.
        for (const QString& folder : c.placedIn)
            QFile::remove(path(folder) + QStringLiteral("/") + QLatin1String(kLibrary));
    }
}

TEST_F(LibraryLocatorTest, AFolderOfThatNameIsNoLibraryAndNamesWithSlashesAreRefused)
{
    // The folder stands in "env", the first place searched, and stays there: the later lookup must
    // pass over it and go on to the file in "defaults".
    ASSERT_TRUE(QDir(path("env")).mkdir(QLatin1String(kLibrary)));
    EXPECT_FALSE(locateSharedLibrary(QLatin1String(kLibrary), roots()).has_value());
    QFile library(path("defaults") + QStringLiteral("/") + QLatin1String(kLibrary));
    ASSERT_TRUE(library.open(QIODevice::WriteOnly));
    library.close();
    EXPECT_TRUE(locateSharedLibrary(QLatin1String(kLibrary), roots()).has_value());
    // Seen from "env", this name leads to the file just created, so an empty answer can only come
    // from refusing the slash.
    EXPECT_FALSE(locateSharedLibrary(QStringLiteral("../defaults/") + QLatin1String(kLibrary), roots()).has_value());
}

TEST(SystemLibrarySearch, FindsThisMachinesLibmpvAndNotAnAbsentLibrary)
{
    // The program's own start-up check, on the machine the tests run on.
    EXPECT_TRUE(locateSharedLibrary(QStringLiteral("libmpv.so.2"), LibrarySearchRoots::system()).has_value());
    EXPECT_FALSE(locateSharedLibrary(QStringLiteral("libyorv-no-such-library.so.9"), LibrarySearchRoots::system()));
}

} // namespace
} // namespace yorv::plugins
