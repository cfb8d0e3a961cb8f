/*
 * Converts ciphertext and its nonce and tag between the struct and JSON metadata. Both readers
 * tolerate incomplete metadata instead of failing, so a caller has to check for an empty iv
 * itself.
 */
#include "models/encrypted_data.h"

#include <QJsonValue>

namespace {

std::optional<QString> textOf(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;  // absent, null or of another type
    return value.toString();
}

} // namespace

QJsonObject EncryptedData::toJson() const
{
    QJsonObject json{{QStringLiteral("encrypted"), encrypted}, {QStringLiteral("iv"), iv}};
    // Without a tag the key is left out, not written as null.
    if (authTag)
        json.insert(QStringLiteral("authTag"), *authTag);
    return json;
}

QJsonObject EncryptedData::toJsonMediaMetadata() const
{
    // The ciphertext is not part of this object; fromMedia takes it from the object's bytes.
    QJsonObject json{{QStringLiteral("iv"), iv}};
    if (authTag)
        json.insert(QStringLiteral("authTag"), *authTag);
    json.insert(QStringLiteral("algorithm"), QStringLiteral("AES-GCM"));
    return json;
}

EncryptedData EncryptedData::fromMessage(const QString& encryptedContent, const QJsonObject& metadata)
{
    // A missing iv becomes empty text, while a missing tag stays distinguishable as nullopt.
    return EncryptedData{encryptedContent, textOf(metadata, QStringLiteral("iv")).value_or(QString()),
                         textOf(metadata, QStringLiteral("authTag"))};
}

EncryptedData EncryptedData::fromMedia(const QByteArray& objectBytes, const QJsonObject& metadata)
{
    // The raw bytes become base64 to match the text form: the bytes of "abc" give "YWJj".
    return EncryptedData{QString::fromLatin1(objectBytes.toBase64()),
                         textOf(metadata, QStringLiteral("iv")).value_or(QString()),
                         textOf(metadata, QStringLiteral("authTag"))};
}
