#pragma once

#include "models/download_status.h"
#include "models/message_type.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <stdexcept>

// A payload that cannot become an incoming message; the text says which
// field and why.
class MessageModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An incoming message as decoded from a backend row or a push fetch, after
// decryption and before it is stored. A value: built once, never changed.
struct MessageModel {
    QString id;
    QString conversationId;
    QString senderId;
    QString content;
    MessageType type = MessageType::text;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<QString> mediaPath;
    std::optional<qint64> mediaDuration;
    std::optional<qint64> mediaSize;
    std::optional<QString> waveformData;
    std::optional<QString> originalFilename;
    std::optional<QString> thumbnailPath;
    std::optional<QString> videoDimensions;
    bool isEncrypted = false;
    std::optional<QString> encryptedContent;
    std::optional<QJsonObject> encryptionMetadata;
    std::optional<DownloadStatus> downloadStatus;
    std::optional<QString> downloadError;
    std::optional<double> downloadProgress;
    std::optional<QDateTime> downloadStartedAt;

    // Exactly "conversation_id", "sender_id", "content" and "message_type".
    QJsonObject toJson() const;

    // Decodes a row of the backend "messages" table. The message id must be a
    // version-4 identifier and the conversation and sender ids identifiers;
    // "created_at" must be an instant. A JSON null counts as absent; a kind
    // outside the known list reads as text; "type" wins over "message_type"
    // and "media_url" over "media_path". Throws MessageModelError.
    static MessageModel fromBackendRow(const QJsonObject& row);
};
