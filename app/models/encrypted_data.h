#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// Ciphertext as it crosses subsystems: base64 of the AES-GCM output (the
// ciphertext with the 16-byte tag appended), base64 of the 12-byte nonce,
// and a separately carried tag that decryption does not use.
struct EncryptedData {
    QString encrypted;
    QString iv;
    std::optional<QString> authTag;

    // {"encrypted", "iv"[, "authTag"]}: "encryption_metadata" of a text row.
    QJsonObject toJson() const;
    // {"iv"[, "authTag"], "algorithm": "AES-GCM"}: travels with an attachment.
    QJsonObject toJsonMediaMetadata() const;

    // A text row: "encrypted_content" with "iv" and "authTag" of its metadata.
    // A JSON null counts as absent.
    static EncryptedData fromMessage(const QString& encryptedContent, const QJsonObject& metadata);
    // A downloaded object: its bytes and the metadata that came with the
    // message; an absent nonce reads as the empty text.
    static EncryptedData fromMedia(const QByteArray& objectBytes, const QJsonObject& metadata);

    bool operator==(const EncryptedData&) const = default;
};
