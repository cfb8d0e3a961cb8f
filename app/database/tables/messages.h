#pragma once

#include "database/table_support.h"

// The declaration of "messages": one line a column, in column order.
// X(field, SQL name, kind, nullable, default SQL, min length, max length,
//   constraint, JSON text)
#define YORV_MESSAGES_COLUMNS(X)                                                              \
    X(id, "id", Text, false, nullptr, 36, 36, "", false)                                      \
    X(conversationId, "conversation_id", Text, false, nullptr, 36, 36, "", false)             \
    X(senderId, "sender_id", Text, false, nullptr, 36, 36, "", false)                         \
    X(type, "type", Text, false, nullptr, -1, -1, "", false)                                  \
    X(content, "content", Text, true, nullptr, -1, -1, "", false)                             \
    X(mediaPath, "media_path", Text, true, nullptr, -1, -1, "", false)                        \
    X(originalFilename, "original_filename", Text, true, nullptr, -1, -1, "", false)          \
    X(mediaMimeType, "media_mime_type", Text, true, nullptr, -1, -1, "", false)               \
    X(mediaSize, "media_size", Integer, true, nullptr, -1, -1, "", false)                     \
    X(mediaDuration, "media_duration", Integer, true, nullptr, -1, -1, "", false)             \
    X(waveformData, "waveform_data", Text, true, nullptr, -1, -1, "", true)                   \
    X(videoThumbnailPath, "video_thumbnail_path", Text, true, nullptr, -1, -1, "", false)     \
    X(videoDimensions, "video_dimensions", Text, true, nullptr, -1, -1, "", true)             \
    X(videoThumbnailDimensions, "video_thumbnail_dimensions", Text, true, nullptr, -1, -1, "", true) \
    X(replyToMessageId, "reply_to_message_id", Text, true, nullptr, -1, -1, "", false)        \
    X(replyPreview, "reply_preview", Text, true, nullptr, -1, 100, "", false)                 \
    X(isForwarded, "is_forwarded", Boolean, false, "0", -1, -1, "", false)                    \
    X(forwardedFrom, "forwarded_from", Text, true, nullptr, -1, -1, "", false)                \
    X(forwardCount, "forward_count", Integer, false, "0", -1, -1, "", false)                  \
    X(status, "status", Text, false, nullptr, -1, -1, "", false)                              \
    X(deliveredAt, "delivered_at", DateTime, true, nullptr, -1, -1, "", false)                \
    X(readAt, "read_at", DateTime, true, nullptr, -1, -1, "", false)                          \
    X(failureReason, "failure_reason", Text, true, nullptr, -1, -1, "", false)                \
    X(reactions, "reactions", Text, false, nullptr, -1, -1, "", true)                         \
    X(isEdited, "is_edited", Boolean, false, "0", -1, -1, "", false)                          \
    X(originalContent, "original_content", Text, true, nullptr, -1, -1, "", false)            \
    X(editedAt, "edited_at", DateTime, true, nullptr, -1, -1, "", false)                      \
    X(isDeleted, "is_deleted", Boolean, false, "0", -1, -1, "", false)                        \
    X(deletedAt, "deleted_at", DateTime, true, nullptr, -1, -1, "", false)                    \
    X(deletedForEveryone, "deleted_for_everyone", Boolean, false, "0", -1, -1, "", false)     \
    X(isStarred, "is_starred", Boolean, false, "0", -1, -1, "", false)                        \
    X(isSystemMessage, "is_system_message", Boolean, false, "0", -1, -1, "", false)           \
    X(systemMessageType, "system_message_type", Text, true, nullptr, -1, -1, "", false)       \
    X(mentions, "mentions", Text, false, nullptr, -1, -1, "", true)                           \
    X(linkPreviews, "link_previews", Text, false, nullptr, -1, -1, "", true)                  \
    X(createdAt, "created_at", DateTime, false, "(CURRENT_TIMESTAMP)", -1, -1, "", false)     \
    X(updatedAt, "updated_at", DateTime, false, "(CURRENT_TIMESTAMP)", -1, -1, "", false)     \
    X(serverTimestamp, "server_timestamp", DateTime, true, nullptr, -1, -1, "", false)        \
    X(sequenceNumber, "sequence_number", Integer, false, "0", -1, -1, "", false)              \
    X(uploadProgress, "upload_progress", Real, false, "0.0", -1, -1, "", false)               \
    X(encryptionStatus, "encryption_status", Text, false, "'none'", -1, -1, "", false)        \
    X(uploadStatus, "upload_status", Text, true, nullptr, -1, -1, "", false)                  \
    X(uploadError, "upload_error", Text, true, nullptr, -1, -1, "", false)                    \
    X(uploadTaskId, "upload_task_id", Text, true, nullptr, -1, -1, "", false)                 \
    X(uploadStartedAt, "upload_started_at", DateTime, true, nullptr, -1, -1, "", false)       \
    X(uploadCompletedAt, "upload_completed_at", DateTime, true, nullptr, -1, -1, "", false)   \
    X(encryptedContent, "encrypted_content", Text, true, nullptr, -1, -1, "", false)          \
    X(encryptedMediaPath, "encrypted_media_path", Text, true, nullptr, -1, -1, "", false)     \
    X(iv, "iv", Text, true, nullptr, -1, -1, "", false)                                       \
    X(authTag, "auth_tag", Text, true, nullptr, -1, -1, "", false)                            \
    X(keyId, "key_id", Text, true, nullptr, -1, -1, "", false)                                \
    X(signature, "signature", Text, true, nullptr, -1, -1, "", false)                         \
    X(isEncrypted, "is_encrypted", Boolean, false, "0", -1, -1, "", false)                    \
    X(encryptionError, "encryption_error", Text, true, nullptr, -1, -1, "", false)            \
    X(downloadStatus, "download_status", Text, true, nullptr, -1, -1, "", false)              \
    X(downloadProgress, "download_progress", Real, true, nullptr, -1, -1, "", false)          \
    X(downloadError, "download_error", Text, true, nullptr, -1, -1, "", false)                \
    X(downloadTaskId, "download_task_id", Text, true, nullptr, -1, -1, "", false)             \
    X(downloadStartedAt, "download_started_at", DateTime, true, nullptr, -1, -1, "", false)   \
    X(downloadCompletedAt, "download_completed_at", DateTime, true, nullptr, -1, -1, "", false)

// Message (row), MessagesCompanion (partial row), MessagesTable (table object).
YORV_DECLARE_TABLE(Message, MessagesCompanion, MessagesTraits, MessagesTable, YORV_MESSAGES_COLUMNS, "messages")

// The partial row of an insert with the eight required columns given.
MessagesCompanion messagesInsert(const QString& id, const QString& conversationId, const QString& senderId,
                                 const QString& type, const QString& status, const QString& reactions,
                                 const QString& mentions, const QString& linkPreviews);
