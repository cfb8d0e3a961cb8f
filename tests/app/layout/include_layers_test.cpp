// The application's folders point one way: a file includes only folders on
// its own level or below, and no two folders include each other, however
// far round. Read from the sources themselves, so a new upward include
// fails here with its file and line.
#include "tests/support/build_paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>

namespace {

struct Layer {
    const char* folder; // under app/
    int level;          // higher levels may include lower ones
};

// The services' subsystems sit between the providers and the store's tables;
// among them the engine uses the others, and identity and the store use none.
constexpr Layer kLayers[] = {
    {"main.cpp", 100},           {"background", 100},
    {"shell", 90},               {"screens", 80},
    {"automation", 80},          {"widgets", 70},
    {"providers", 60},           {"services/messaging", 55},
    {"services/avatars", 52},    {"services/media", 52},
    {"services/notifications", 52}, {"services/identity", 50},
    {"services/store", 50},      {"database", 40},
    {"models", 30},              {"theme", 30},
    {"yorv_login", 30},          {"core", 10},
    {"utils", 10},
};

QString appDir() { return yorv::test::sourceDir() + QStringLiteral("/app"); }

// The layer a path under app/ belongs to, or none.
const Layer* layerOf(const QString& relativePath)
{
    const Layer* best = nullptr;
    for (const Layer& layer : kLayers) {
        const QString folder = QString::fromLatin1(layer.folder);
        const bool inside = relativePath == folder || relativePath.startsWith(folder + QLatin1Char('/'));
        if (inside && (!best || folder.size() > qsizetype(qstrlen(best->folder))))
            best = &layer;
    }
    return best;
}

struct Include {
    QString from; // file under app/
    int line;
    QString to;   // included file under app/
};

QList<Include> appIncludes()
{
    static const QRegularExpression directive(QStringLiteral(R"re(^\s*#\s*include\s+"([^"]+)")re"));
    const QDir app(appDir());
    QList<Include> includes;
    QDirIterator files(appDir(), {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        int number = 0;
        while (!file.atEnd()) {
            ++number;
            const auto match = directive.match(QString::fromUtf8(file.readLine()));
            if (match.hasMatch() && QFile::exists(app.filePath(match.captured(1))))
                includes.append({app.relativeFilePath(path), number, match.captured(1)});
        }
    }
    return includes;
}

TEST(IncludeLayers, EveryFolderOfTheApplicationHasALayer)
{
    QDirIterator files(appDir(), {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                       QDirIterator::Subdirectories);
    const QDir app(appDir());
    while (files.hasNext()) {
        const QString path = app.relativeFilePath(files.next());
        EXPECT_NE(layerOf(path), nullptr) << path.toStdString() << " lies in no layer";
    }
}

TEST(IncludeLayers, NoFileIncludesAFolderAboveItsOwn)
{
    const QList<Include> includes = appIncludes();
    ASSERT_GT(includes.size(), 100); // the sources were found
    for (const Include& include : includes) {
        const Layer* from = layerOf(include.from);
        const Layer* to = layerOf(include.to);
        if (!from || !to)
            continue;
        EXPECT_LE(to->level, from->level) << include.from.toStdString() << ':' << include.line << " includes "
                                          << include.to.toStdString() << ", a layer above " << from->folder;
    }
}

TEST(IncludeLayers, NoTwoFoldersIncludeEachOther)
{
    QHash<QString, QSet<QString>> uses;
    QHash<QPair<QString, QString>, QString> example;
    for (const Include& include : appIncludes()) {
        const Layer* from = layerOf(include.from);
        const Layer* to = layerOf(include.to);
        if (!from || !to || from == to)
            continue;
        const QString a = QString::fromLatin1(from->folder);
        const QString b = QString::fromLatin1(to->folder);
        uses[a].insert(b);
        example.insert({a, b}, include.from + QLatin1Char(':') + QString::number(include.line));
    }
    // A depth-first walk: a folder met again while still on the path closes a circle.
    QSet<QString> done;
    QStringList path;
    std::function<void(const QString&)> visit = [&](const QString& folder) {
        if (done.contains(folder))
            return;
        path.append(folder);
        for (const QString& next : uses.value(folder)) {
            if (const qsizetype at = path.indexOf(next); at >= 0) {
                QStringList circle = path.mid(at);
                circle.append(next);
                ADD_FAILURE() << "folders include each other: " << circle.join(QStringLiteral(" -> ")).toStdString()
                              << " (" << example.value({folder, next}).toStdString() << ')';
                continue;
            }
            visit(next);
        }
        path.removeLast();
        done.insert(folder);
    };
    for (const Layer& layer : kLayers)
        visit(QString::fromLatin1(layer.folder));
}

} // namespace
