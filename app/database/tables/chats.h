#pragma once

#include "database/table_support.h"

// The declaration of "chats" (see messages.h for the line form).
#define YORV_CHATS_COLUMNS(X)                                                                       \
    X(id, "id", Text, false, nullptr, 36, 36, "", false)                                            \
    X(type, "type", Text, false, nullptr, -1, -1, "", false)                                        \
    X(name, "name", Text, true, nullptr, -1, 100, "", false)                                        \
    X(description, "description", Text, true, nullptr, -1, 500, "", false)                          \
    X(avatarUrl, "avatar_url", Text, true, nullptr, -1, -1, "", false)                              \
    X(participantId, "participant_id", Text, true, nullptr, -1, -1, "", false)                      \
    X(participantIds, "participant_ids", Text, false, nullptr, -1, -1, "", true)                    \
    X(lastMessageId, "last_message_id", Text, true, nullptr, -1, -1, "", false)                     \
    X(lastMessageText, "last_message_text", Text, true, nullptr, -1, 200, "", false)                \
    X(lastMessageAt, "last_message_at", DateTime, true, nullptr, -1, -1, "", false)                 \
    X(lastMessageSenderId, "last_message_sender_id", Text, true, nullptr, -1, -1, "", false)        \
    X(lastMessageStatus, "last_message_status", Text, true, nullptr, -1, -1, "", false)             \
    X(unreadCount, "unread_count", Integer, false, "0", -1, -1, "", false)                          \
    X(isPinned, "is_pinned", Boolean, false, "0", -1, -1, "", false)                                \
    X(isArchived, "is_archived", Boolean, false, "0", -1, -1, "", false)                            \
    X(isMuted, "is_muted", Boolean, false, "0", -1, -1, "", false)                                  \
    X(muteExpiresAt, "mute_expires_at", DateTime, true, nullptr, -1, -1, "", false)                 \
    X(notificationSettings, "notification_settings", Text, false, nullptr, -1, -1, "", true)        \
    X(typingIndicatorsEnabled, "typing_indicators_enabled", Boolean, false, "1", -1, -1, "", false) \
    X(readReceiptsEnabled, "read_receipts_enabled", Boolean, false, "1", -1, -1, "", false)         \
    X(createdAt, "created_at", DateTime, false, "(CURRENT_TIMESTAMP)", -1, -1, "", false)           \
    X(lastOpenedAt, "last_opened_at", DateTime, true, nullptr, -1, -1, "", false)                   \
    X(updatedAt, "updated_at", DateTime, false, "(CURRENT_TIMESTAMP)", -1, -1, "", false)           \
    X(inviteToken, "invite_token", Text, true, nullptr, -1, -1, "", false)                          \
    X(isPublic, "is_public", Boolean, false, "0", -1, -1, "", false)                                \
    X(maxParticipants, "max_participants", Integer, false, "256", -1, -1, "", false)                \
    X(adminIds, "admin_ids", Text, false, nullptr, -1, -1, "", true)                                \
    X(permissions, "permissions", Text, false, nullptr, -1, -1, "", true)

// Chat (row), ChatsCompanion (partial row), ChatsTable (table object).
YORV_DECLARE_TABLE(Chat, ChatsCompanion, ChatsTraits, ChatsTable, YORV_CHATS_COLUMNS, "chats")

// The partial row of an insert with the six required columns given.
ChatsCompanion chatsInsert(const QString& id, const QString& type, const QString& participantIds,
                           const QString& notificationSettings, const QString& adminIds,
                           const QString& permissions);
