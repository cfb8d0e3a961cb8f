#pragma once

#include <QHash>
#include <QString>

#include <stdexcept>

// Reader of the ".env" asset: KEY=VALUE lines, '#' comments, optional quotes.
class DotEnv {
public:
    DotEnv() = delete;

    struct NotInitializedError : std::logic_error {
        NotInitializedError() : std::logic_error("DotEnv was read before it was loaded") {}
    };

    // Loads the file; throws std::runtime_error when it cannot be read.
    static void load(const QString& path);
    // Loads from text, for callers that already hold the contents.
    static void loadFromText(const QString& text);
    // The loaded map; throws NotInitializedError before a successful load.
    static QHash<QString, QString> env();
    static bool isInitialized();
    static void reset();

    static QHash<QString, QString> parse(const QString& text);
};
