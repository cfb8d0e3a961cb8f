/*
 * Checks identifier text against the canonical form and builds random version-4 identifiers from
 * OpenSSL's generator.
 */
#include "utils/uuid.h"

#include <QByteArray>
#include <QRegularExpression>

#include <openssl/rand.h>

#include <stdexcept>

bool Uuid::isValid(const QString& text)
{
    // Anchored: "$" alone would also accept a trailing newline.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")));
    return form.match(text).hasMatch();
}

bool Uuid::isVersion4(const QString& text)
{
    if (!isValid(text))
        return false;
    // isValid comes first because it guarantees the 36 characters indexed here. Index 14 opens the
    // third group (8+1+4+1) and 19 the fourth.
    const QChar variant = text.at(19).toLower();
    return text.at(14) == QLatin1Char('4')
           && (variant == QLatin1Char('8') || variant == QLatin1Char('9')
               || variant == QLatin1Char('a') || variant == QLatin1Char('b'));
}

QString Uuid::generateV4()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("Random source unavailable for a message id");
    // The high half of byte 6 becomes the version digit: 0xAB turns into 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // The top two bits become 10, so the fourth group starts with 8, 9, a or b: 0xFF turns into
    // 0xBF.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    const QString hex = QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex());
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4)
           + QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}
