#pragma once

#include "database/table_support.h"

// The declaration of "users" (see messages.h for the line form).
#define YORV_USERS_COLUMNS(X)                                                                       \
    X(id, "id", Text, false, nullptr, 36, 36, "", false)                                            \
    X(username, "username", Text, false, nullptr, 3, 30, "UNIQUE", false)                           \
    X(displayName, "display_name", Text, false, nullptr, 1, 50, "", false)                          \
    X(phoneNumber, "phone_number", Text, true, nullptr, -1, -1, "", false)                          \
    X(email, "email", Text, true, nullptr, -1, -1, "UNIQUE", false)                                 \
    X(profilePictureUrl, "profile_picture_url", Text, true, nullptr, -1, -1, "", false)             \
    X(bio, "bio", Text, true, nullptr, -1, 140, "", false)                                          \
    X(isCurrentUser, "is_current_user", Boolean, false, "0", -1, -1, "", false)                     \
    X(lastSeen, "last_seen", DateTime, true, nullptr, -1, -1, "", false)                            \
    X(isOnline, "is_online", Boolean, false, "0", -1, -1, "", false)                                \
    X(preferredTheme, "preferred_theme", Text, false, nullptr, -1, -1, "", false)                   \
    X(readReceiptsEnabled, "read_receipts_enabled", Boolean, false, "1", -1, -1, "", false)         \
    X(typingIndicatorsEnabled, "typing_indicators_enabled", Boolean, false, "1", -1, -1, "", false) \
    X(createdAt, "created_at", DateTime, false, "(CURRENT_TIMESTAMP)", -1, -1, "", false)           \
    X(updatedAt, "updated_at", DateTime, false, "(CURRENT_TIMESTAMP)", -1, -1, "", false)           \
    X(isContact, "is_contact", Boolean, false, "0", -1, -1, "", false)                              \
    X(isBlocked, "is_blocked", Boolean, false, "0", -1, -1, "", false)                              \
    X(isArchived, "is_archived", Boolean, false, "0", -1, -1, "", false)                            \
    X(nickname, "nickname", Text, true, nullptr, -1, 50, "", false)                                 \
    X(notes, "notes", Text, true, nullptr, -1, 500, "", false)

// User (row), UsersCompanion (partial row), UsersTable (table object).
YORV_DECLARE_TABLE(User, UsersCompanion, UsersTraits, UsersTable, YORV_USERS_COLUMNS, "users")

// The partial row of an insert with the four required columns given.
UsersCompanion usersInsert(const QString& id, const QString& username, const QString& displayName,
                           const QString& preferredTheme);
