/*
 * Parses ".env" text into a map and keeps one such map for the whole process behind a mutex. A
 * load replaces the map as a whole, and readers get their own copy.
 */
#include "core/dot_env.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <optional>

namespace {

QMutex& envMutex()
{
    static QMutex mutex;
    return mutex;
}

// The optional tells "never loaded" from "loaded but empty". Callers hold envMutex while they use
// the reference.
std::optional<QHash<QString, QString>>& loadedEnv()
{
    static std::optional<QHash<QString, QString>> env;
    return env;
}

// Removes one pair of equal quotes: "a b" in double quotes loses them, while a value with
// different ends stays as it is. The size test keeps a lone quote from counting as both ends.
QString unquote(QString value)
{
    if (value.size() >= 2) {
        const QChar first = value.front();
        if ((first == u'"' || first == u'\'') && value.back() == first)
            return value.mid(1, value.size() - 2);
    }
    return value;
}

} // namespace

QHash<QString, QString> DotEnv::parse(const QString& text)
{
    QHash<QString, QString> map;
    const auto lines = text.split(u'\n');
    for (QString line : lines) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(QStringLiteral("export ")))
            line = line.mid(7).trimmed();
        const qsizetype eq = line.indexOf(u'=');
        // Drops lines without '=' and lines with nothing before it.
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        // Only the first '=' splits, so A=b=c gives "b=c". A repeated key keeps its last value.
        map.insert(key, unquote(line.mid(eq + 1).trimmed()));
    }
    return map;
}

void DotEnv::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString() + ": "
                                 + file.errorString().toStdString());
    loadFromText(QString::fromUtf8(file.readAll()));
}

void DotEnv::loadFromText(const QString& text)
{
    // Parsed before the lock is taken, so readers wait only for the swap.
    auto map = parse(text);
    QMutexLocker lock(&envMutex());
    loadedEnv() = std::move(map);
}

QHash<QString, QString> DotEnv::env()
{
    QMutexLocker lock(&envMutex());
    if (!loadedEnv())
        throw NotInitializedError();
    return *loadedEnv();
}

bool DotEnv::isInitialized()
{
    QMutexLocker lock(&envMutex());
    return loadedEnv().has_value();
}

void DotEnv::reset()
{
    QMutexLocker lock(&envMutex());
    loadedEnv().reset();
}
