// The messenger installed as a desktop program: `cmake --install` of this
// build into a temporary DESTDIR, the installed program run from there, and
// the Debian package cpack makes of the same build.
#include "tests/support/artifacts.h"
#include "tests/support/build_paths.h"
#include "tests/support/file_listing.h"
#include "tests/support/local_backend_process.h"
#include "tests/support/messenger_process.h"
#include "tests/support/wait.h"
#include "tests/support/window_steps.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

namespace {

using yorv::test::buildDir;
using yorv::test::LocalBackendProcess;
using yorv::test::MessengerProcess;
using yorv::test::relativeFilesUnder;
using yorv::test::sourceDir;
using yorv::test::waitUntil;

constexpr const char* kPrefix = "/usr";
// These sizes set both the icon files expected in the tree and the icons compared with the logo.
// Each is a multiple of 8, as alphaCells() needs to cover a whole icon with 8 cells a side.
const QList<int> kIconSizes{32, 48, 64, 128, 256, 512};

// Everything an installation holds, under its prefix.
QStringList installedFiles()
{
    // Paths are relative to the prefix, so that the tree test can put "usr/" before them and the
    // package test "./usr/". A file newly installed by the build has to be added here, or both
    // tests fail.
    QStringList files{
        QStringLiteral("bin/yorv_local_backend"),
        QStringLiteral("bin/yorv_messenger"),
        QStringLiteral("lib/yorv_messenger/app.so"),
        QStringLiteral("lib/yorv_messenger/libyorv_platform.so"),
        QStringLiteral("lib/yorv_messenger/media.so"),
        QStringLiteral("share/applications/yorv_messenger.desktop"),
        QStringLiteral("share/metainfo/com.yorv.messenger.metainfo.xml"),
        QStringLiteral("share/yorv_messenger/assets/yorvblack512.png"),
        QStringLiteral("share/yorv_messenger/assets/yorvwhite512.png"),
    };
    for (int size : kIconSizes)
        files << QStringLiteral("share/icons/hicolor/%1x%1/apps/yorv_messenger.png").arg(size);
    // The callers compare whole lists in order, and a common prefix put before each path later
    // does not disturb the sorting.
    files.sort();
    return files;
}

struct Finished {
    int exitCode = -1;
    QString output; // standard output, then standard error
};

// Runs a tool to its end (generous deadline); -1 when it did not finish.
Finished runTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& extra = {},
                 const QString& workingDirectory = {})
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The extra variables are laid over the inherited ones, so PATH and the rest remain and the
    // tools are still found by name.
    environment.insert(extra);
    process.setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    Finished result;
    if (!process.waitForStarted(30000)) {
        result.output = program + QStringLiteral(" did not start: ") + process.errorString();
        return result;
    }
    const bool finished = process.waitForFinished(600000);
    // Read before the timeout is handled, so a tool that hung for the ten minutes still shows what
    // it had printed.
    result.output = QString::fromUtf8(process.readAllStandardOutput()) + QString::fromUtf8(process.readAllStandardError());
    if (!finished) {
        process.kill();
        process.waitForFinished(10000);
        return result;
    }
    // After a crash the exit code means nothing, so it is replaced by -1 and can't pass for
    // success.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

// The program's version as its resources name it ("1.0.0+26").
QString programVersion()
{
    const QString rc = QString::fromUtf8(yorv::test::readAll(sourceDir() + QStringLiteral("/host/win32/runner.rc")));
    // The pattern contains a parenthesis followed by a quote, which would end a plain raw string,
    // hence the "|" delimiter. Without a match the result is empty, and callers must check for
    // that before they build an expected text from it.
    static const QRegularExpression product(QStringLiteral(R"|(VALUE "ProductVersion", "([^"]+)")|"));
    return product.match(rc).captured(1);
}

// Every entry below the folder (hidden ones and folders included) with what
// any write changes: size, modification time to the nanosecond, inode and
// mode.
QMap<QString, QString> snapshot(const QString& dir)
{
    // The map orders entries by path, so two snapshots compare equal whatever order the folders
    // were walked in.
    QMap<QString, QString> entries;
    const auto add = [&](const QString& path) {
        // lstat describes a symbolic link itself and not its target. The access time is left out
        // of the text below, because merely running or reading the installed files may change it.
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            return;
        entries.insert(QDir(dir).relativeFilePath(path),
                       QStringLiteral("size %1 mtime %2.%3 inode %4 mode %5")
                           .arg(info.st_size)
                           .arg(info.st_mtim.tv_sec)
                           .arg(info.st_mtim.tv_nsec)
                           .arg(info.st_ino)
                           .arg(info.st_mode, 0, 8));
    };
    // The iterator yields what lies below the folder but not the folder itself, whose modification
    // time changes when something is created or removed directly in it.
    add(dir);
    for (QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
         it.hasNext();)
        add(it.next());
    return entries;
}

// A picture reduced to cells x cells mean alphas (0..1), by plain averaging.
QList<double> alphaCells(const QImage& image, int cells)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    // The division rounds down: 512 pixels in 8 cells make 64 a side, and 32 make 4. Pixels beyond
    // the last whole cell would not be counted, and the picture must be at least as high as it is
    // wide.
    const int cell = argb.width() / cells;
    QList<double> means;
    for (int cy = 0; cy < cells; ++cy) {
        for (int cx = 0; cx < cells; ++cx) {
            double sum = 0;
            for (int y = cy * cell; y < (cy + 1) * cell; ++y)
                for (int x = cx * cell; x < (cx + 1) * cell; ++x)
                    sum += qAlpha(argb.pixel(x, y));
            // An opaque 4x4 cell sums to 16 * 255 = 4080 and is divided by the same number, giving
            // 1. The cells are listed row by row, so equal indexes mean the same place in pictures
            // of different sizes.
            means << sum / (255.0 * cell * cell);
        }
    }
    return means;
}

// GoogleTest builds a new fixture for each test, so each one installs into its own folder, which
// is removed with the fixture. A test has to call install() before it uses installed(), which
// merely composes a path.
class InstallTest : public ::testing::Test {
protected:
    // `cmake --install` of this build tree, with DESTDIR set to a temporary folder.
    void install()
    {
        ASSERT_TRUE(m_root.isValid());
        QProcessEnvironment destdir;
        // CMake puts DESTDIR in front of the absolute prefix, so files meant for /usr land in the
        // temporary folder's usr while the install rules still see /usr as the prefix.
        destdir.insert(QStringLiteral("DESTDIR"), m_root.path());
        const Finished installed =
            runTool(QStringLiteral(YORV_CMAKE_COMMAND),
                    {QStringLiteral("--install"), buildDir(), QStringLiteral("--prefix"), QString::fromLatin1(kPrefix)},
                    destdir);
        ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
    }

    QString prefix() const { return m_root.path() + QString::fromLatin1(kPrefix); }
    QString installed(const QString& file) const { return prefix() + u'/' + file; }

    QTemporaryDir m_root;
};

TEST_F(InstallTest, TreeHoldsTheProgramsTheirCodeTheAssetsAndTheDesktopFilesAndNothingElse)
{
    // A failed ASSERT inside install() just returns from install(); this wrapper makes the test
    // stop as well, instead of examining a tree that is not there.
    ASSERT_NO_FATAL_FAILURE(install());
    QStringList expected;
    // mid(1) drops the leading slash, so an entry reads "usr/bin/yorv_messenger". The listing
    // below starts at the root and not at the prefix, so a file installed outside /usr shows up as
    // a difference too.
    for (const QString& file : installedFiles())
        expected << QString::fromLatin1(kPrefix).mid(1) + u'/' + file;
    QStringList found = relativeFilesUnder(m_root.path());
    found.sort();
    EXPECT_EQ(found, expected);

    for (const QString& program : {QStringLiteral("bin/yorv_messenger"), QStringLiteral("bin/yorv_local_backend")})
        EXPECT_TRUE(QFileInfo(installed(program)).isExecutable()) << program.toStdString();
    // No settings of the build's own travel with it.
    EXPECT_FALSE(QFileInfo::exists(installed(QStringLiteral("share/yorv_messenger/.env"))));
}

TEST_F(InstallTest, DesktopEntryAndMetadataPassTheirValidatorsAndNameWhatIsInstalled)
{
    ASSERT_NO_FATAL_FAILURE(install());
    const QString entry = installed(QStringLiteral("share/applications/yorv_messenger.desktop"));
    const QString metainfo = installed(QStringLiteral("share/metainfo/com.yorv.messenger.metainfo.xml"));
    struct Validation {
        QString tool;
        QStringList arguments;
    };
    const QList<Validation> validations{
        {QStringLiteral("desktop-file-validate"), {entry}},
        {QStringLiteral("appstreamcli"), {QStringLiteral("validate"), QStringLiteral("--no-net"), metainfo}},
    };
    // The checks in this loop don't end the test, so a faulty desktop entry does not hide what the
    // second validator says.
    for (const Validation& validation : validations) {
        const Finished checked = runTool(validation.tool, validation.arguments);
        EXPECT_EQ(checked.exitCode, 0) << validation.tool.toStdString() << ": " << checked.output.toStdString();
    }

    // The entry starts the installed program by name, with the files it is
    // given, under the icon the tree holds.
    const QString entryText = QString::fromUtf8(yorv::test::readAll(entry));
    // The line breaks on both sides make this match the whole line, so an extra argument or a path
    // before the program name would fail.
    EXPECT_TRUE(entryText.contains(QStringLiteral("\nExec=yorv_messenger %F\n"))) << entryText.toStdString();
    EXPECT_TRUE(entryText.contains(QStringLiteral("\nIcon=yorv_messenger\n"))) << entryText.toStdString();
    // The metadata names that entry, the program and its version.
    const QString metaText = QString::fromUtf8(yorv::test::readAll(metainfo));
    EXPECT_TRUE(metaText.contains(QStringLiteral("<id>com.yorv.messenger</id>")));
    EXPECT_TRUE(metaText.contains(QStringLiteral("<launchable type=\"desktop-id\">yorv_messenger.desktop</launchable>")));
    EXPECT_TRUE(metaText.contains(QStringLiteral("<binary>yorv_messenger</binary>")));
    // With an empty version the search below would look for version="" and report the metadata,
    // although it was the resource file that could not be read.
    ASSERT_FALSE(programVersion().isEmpty());
    // The searched text stops after the closing quote of the version, so the element may carry
    // further attributes.
    EXPECT_TRUE(metaText.contains(QStringLiteral("<release version=\"%1\"").arg(programVersion()))) << metaText.toStdString();
}

TEST_F(InstallTest, IconsAreTheLogoAtEachSize)
{
    ASSERT_NO_FATAL_FAILURE(install());
    const QImage logo(sourceDir() + QStringLiteral("/assets/yorvblack512.png"));
    // A picture that cannot be loaded has the size 0x0, so this also catches a missing or
    // unreadable file. The same holds for the size check on each icon.
    ASSERT_EQ(logo.size(), QSize(512, 512));
    const QList<double> logoCells = alphaCells(logo, 8);
    for (int size : kIconSizes) {
        SCOPED_TRACE(size);
        const QImage icon(installed(QStringLiteral("share/icons/hicolor/%1x%1/apps/yorv_messenger.png").arg(size)));
        ASSERT_EQ(icon.size(), QSize(size, size));
        ASSERT_TRUE(icon.hasAlphaChannel());
        // The same drawing, whole and in place: each eighth of the icon
        // covers as much as that eighth of the logo.
        const QList<double> cells = alphaCells(icon, 8);
        // The tolerance is tightest to reach at size 32, where a cell has 16 pixels: a single
        // pixel changed from clear to opaque moves its mean by 1/16 = 0.0625, already more than
        // 0.06.
        for (qsizetype i = 0; i < cells.size(); ++i)
            EXPECT_NEAR(cells[i], logoCells[i], 0.06) << "cell " << i;
        // Filtered, not picked pixels: the edges are partly transparent.
        int partial = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                partial += qAlpha(icon.pixel(x, y)) > 0 && qAlpha(icon.pixel(x, y)) < 255;
        // The bound grows with the side of the picture, as the length of an outline does, and not
        // with its area: 16 pixels at size 32, 256 at size 512.
        EXPECT_GT(partial, size / 2);
    }
}

TEST_F(InstallTest, ProgramsAndModulesFindTheirLibrariesInTheTreeAndNothingInTheBuild)
{
    ASSERT_NO_FATAL_FAILURE(install());
    struct Binary {
        QString file;
        QString runPath; // what RUNPATH says, empty for none
        bool linksPlatform;
    };
    // The loader replaces $ORIGIN with the folder of the file itself. The programs therefore go up
    // from bin and into lib/yorv_messenger, while the modules look beside themselves, and the tree
    // works wherever it is put. The platform library is the one the others link, so it has no such
    // line to check.
    const QList<Binary> binaries{
        {QStringLiteral("bin/yorv_messenger"), QStringLiteral("$ORIGIN/../lib/yorv_messenger"), true},
        {QStringLiteral("bin/yorv_local_backend"), QStringLiteral("$ORIGIN/../lib/yorv_messenger"), true},
        {QStringLiteral("lib/yorv_messenger/app.so"), QStringLiteral("$ORIGIN"), true},
        {QStringLiteral("lib/yorv_messenger/media.so"), QStringLiteral("$ORIGIN"), true},
        {QStringLiteral("lib/yorv_messenger/libyorv_platform.so"), {}, false},
    };
    // ldd may print a path that still contains "bin/../lib", so both sides are made canonical
    // before they are compared.
    const QString platform = QFileInfo(installed(QStringLiteral("lib/yorv_messenger/libyorv_platform.so"))).canonicalFilePath();
    for (const Binary& binary : binaries) {
        SCOPED_TRACE(binary.file.toStdString());
        // ldd resolves libraries as the loader would, so this shows which files would really be
        // loaded, while readelf below shows the search path written in the file.
        const Finished linked = runTool(QStringLiteral("ldd"), {installed(binary.file)});
        ASSERT_EQ(linked.exitCode, 0) << linked.output.toStdString();
        EXPECT_FALSE(linked.output.contains(QStringLiteral("not found"))) << linked.output.toStdString();
        EXPECT_FALSE(linked.output.contains(buildDir())) << linked.output.toStdString();
        if (binary.linksPlatform) {
            static const QRegularExpression platformLine(QStringLiteral(R"(libyorv_platform\.so => (\S+))"));
            const QString resolved = platformLine.match(linked.output).captured(1);
            // If ldd names no such library the capture is empty, and so is its canonical path,
            // which differs from that of the installed file and fails here.
            EXPECT_EQ(QFileInfo(resolved).canonicalFilePath(), platform) << linked.output.toStdString();
        }

        const Finished dynamic = runTool(QStringLiteral("readelf"), {QStringLiteral("-d"), installed(binary.file)});
        ASSERT_EQ(dynamic.exitCode, 0) << dynamic.output.toStdString();
        static const QRegularExpression runPathLine(QStringLiteral(R"(\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[([^\]]*)\])"));
        // The whole search path is compared, so a build folder left beside the right entry fails
        // too. A file without the entry yields an empty capture, matching the empty runPath of the
        // platform library.
        EXPECT_EQ(runPathLine.match(dynamic.output).captured(1), binary.runPath) << dynamic.output.toStdString();
    }
}

TEST_F(InstallTest, InstalledProgramTakesItsBackendFromTheUserConfigAndWritesNothingIntoItsTree)
{
    ASSERT_NO_FATAL_FAILURE(install());
    // Declared outside the messenger's block, so the backend keeps running until the messenger has
    // gone.
    LocalBackendProcess backend;
    backend.setProgram(installed(QStringLiteral("bin/yorv_local_backend")));
    backend.setLogRequests(true);
    ASSERT_TRUE(backend.start()) << backend.errorText().toStdString();

    QTemporaryDir config;
    ASSERT_TRUE(QDir(config.path()).mkpath(QStringLiteral("yorv_messenger")));
    QFile env(config.filePath(QStringLiteral("yorv_messenger/.env")));
    ASSERT_TRUE(env.open(QIODevice::WriteOnly));
    env.write(QStringLiteral("SUPABASE_URL=%1\nSUPABASE_ANON_KEY=%2\n").arg(backend.url(), backend.anonKey()).toUtf8());
    // Closing writes out the buffered text; the messenger started below would otherwise find an
    // empty or partial file.
    env.close();

    // The state to compare with at the end: a file added, removed, replaced or rewritten from here
    // on makes the two maps differ.
    const QMap<QString, QString> before = snapshot(m_root.path());
    {
        // The block ends the messenger's life before the second snapshot, so whatever it writes
        // while closing is covered as well.
        MessengerProcess messenger;
        messenger.setInstalledProgram(installed(QStringLiteral("bin/yorv_messenger")));
        messenger.setEnvironment(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        ASSERT_TRUE(messenger.start({}, {})) << messenger.errorText().toStdString();
        ASSERT_TRUE(messenger.waitForControl(QStringLiteral("Sign In"))) << messenger.output().toStdString();
        messenger.grab(yorv::test::artifactsDir() + QStringLiteral("/installed_sign_in_light.png"));
        EXPECT_TRUE(messenger.output().contains(QStringLiteral("Supabase URL: ") + backend.url()))
            << messenger.output().toStdString();

        // An account made through the window: the data folder, the vault
        // and the keys are all written, somewhere else.
        const QString username = QStringLiteral("u") + QUuid::createUuid().toString(QUuid::Id128).left(10);
        // The name is "u" and the first ten hex digits of a random UUID, eleven characters that
        // always begin with a letter.
        ASSERT_NO_FATAL_FAILURE(yorv::test::onboardThroughWindow(messenger, username));
        // The account has to reach the backend named in the .env file, which shows that the
        // address was used and not just printed.
        EXPECT_GE(backend.requestCount(QStringLiteral("POST"), QStringLiteral("/auth/v1/signup")), 1);
        EXPECT_TRUE(QFileInfo::exists(messenger.dataHome() + QStringLiteral("/yorv_chat.db")));

        // Closing the window takes the program through its normal shutdown, and the exit code 0
        // expected next rules out a crash on the way.
        ASSERT_TRUE(messenger.closeWindow());
        EXPECT_EQ(messenger.waitForExit(), 0) << messenger.output().toStdString();
    }
    EXPECT_EQ(snapshot(m_root.path()), before);
}

TEST(DebianPackage, NamesTheProgramItsVersionItsDependenciesAndTheInstalledFiles)
{
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    // cpack reads its configuration from the build folder it is started in, and -B sends the
    // package to the temporary folder, away from older ones that the search below could pick up.
    const Finished packed = runTool(QStringLiteral(YORV_CPACK_COMMAND),
                                    {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), out.path()}, {},
                                    buildDir());
    ASSERT_EQ(packed.exitCode, 0) << packed.output.toStdString();
    const QString version = programVersion();
    ASSERT_FALSE(version.isEmpty());
    const QStringList debs = QDir(out.path()).entryList({QStringLiteral("*.deb")}, QDir::Files);
    // Comparing the whole list demands exactly one package; for version 1.0.0+26 that is
    // yorv-messenger_1.0.0+26_amd64.deb. It also makes the call to first() below valid.
    ASSERT_EQ(debs, QStringList{QStringLiteral("yorv-messenger_%1_amd64.deb").arg(version)}) << packed.output.toStdString();
    const QString deb = QDir(out.path()).filePath(debs.first());

    const Finished info = runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("--info"), deb});
    ASSERT_EQ(info.exitCode, 0) << info.output.toStdString();
    const auto field = [&](const QString& name) {
        // dpkg-deb indents the control fields by one space, and the multiline option lets ^ and $
        // match at each line. A field that is absent gives an empty string. The name goes into the
        // pattern unescaped, so it must be plain text.
        const QRegularExpression line(QStringLiteral("^ %1: (.*)$").arg(name), QRegularExpression::MultilineOption);
        return line.match(info.output).captured(1).trimmed();
    };
    EXPECT_EQ(field(QStringLiteral("Package")), QStringLiteral("yorv-messenger"));
    EXPECT_EQ(field(QStringLiteral("Version")), version);
    EXPECT_EQ(field(QStringLiteral("Architecture")), QStringLiteral("amd64"));

    // Each dependency by its package name, without its version bound.
    const auto names = [](const QString& list) {
        QStringList out;
        // "libc6 (>= 2.34), libssl3" gives "libc6" and "libssl3": the entry is trimmed first, as
        // the space after a comma would otherwise make its first section empty.
        for (const QString& entry : list.split(u',', Qt::SkipEmptyParts))
            out << entry.trimmed().section(u' ', 0, 0);
        return out;
    };
    const QStringList depends = names(field(QStringLiteral("Depends")));
    // From the libraries the programs and modules link, and libsecret,
    // which QtKeychain opens while running.
    const QStringList linked{QStringLiteral("libc6"), QStringLiteral("libstdc++6"), QStringLiteral("libqt6core6"),
                             QStringLiteral("libqt6gui6"), QStringLiteral("libqt6widgets6"), QStringLiteral("libqt6network6"),
                             QStringLiteral("libqt6websockets6"), QStringLiteral("libqt6httpserver6"),
                             QStringLiteral("libqt6keychain1"), QStringLiteral("libssl3"), QStringLiteral("libsqlite3-0"),
                             QStringLiteral("libmpv2"), QStringLiteral("libavcodec59"), QStringLiteral("libavformat59"),
                             QStringLiteral("libsecret-1-0")};
    // Only presence is required, so further dependencies don't fail the test.
    for (const QString& needed : linked)
        EXPECT_TRUE(depends.contains(needed)) << needed.toStdString() << " in " << field(QStringLiteral("Depends")).toStdString();
    // Recommended packages are normally installed along with this one, but the package can be
    // installed without them.
    const QStringList recommends = names(field(QStringLiteral("Recommends")));
    const QStringList runtime{QStringLiteral("gnome-keyring"), QStringLiteral("fonts-noto-color-emoji"),
                              QStringLiteral("fonts-droid-fallback")};
    for (const QString& wanted : runtime)
        EXPECT_TRUE(recommends.contains(wanted)) << wanted.toStdString() << " in " << field(QStringLiteral("Recommends")).toStdString();

    const Finished contents = runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), deb});
    ASSERT_EQ(contents.exitCode, 0) << contents.output.toStdString();
    QStringList files;
    for (const QString& line : contents.output.split(u'\n', Qt::SkipEmptyParts)) {
        // The listing has mode, owner, size and time before the path, so the path is the last
        // section between spaces. This holds because the installed paths contain no spaces
        // themselves.
        const QString path = line.section(u' ', -1);
        // Folders are listed with a trailing slash and are skipped, since installedFiles() names
        // files alone.
        if (!path.endsWith(u'/'))
            files << path;
    }
    files.sort();
    QStringList expected;
    for (const QString& file : installedFiles())
        expected << QStringLiteral("./usr/") + file;
    // Equality works in both directions: a file absent from the package fails, and so does one
    // that the list does not name.
    EXPECT_EQ(files, expected) << contents.output.toStdString();
}

} // namespace
