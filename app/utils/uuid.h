#pragma once

#include <QString>

// Identifier checks and version-4 identifiers from the cryptographic source.
class Uuid {
public:
    Uuid() = delete;

    // Canonical 8-4-4-4-12 hexadecimal form, any version.
    static bool isValid(const QString& text);
    // Canonical form with version 4 and the RFC 4122 variant.
    static bool isVersion4(const QString& text);
    // A new lower-case version-4 identifier.
    static QString generateV4();
};
