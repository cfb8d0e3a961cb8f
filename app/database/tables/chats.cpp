/*
 * Defines the members of the chats row, partial row and traits from the column list, with id as
 * the primary key, and builds the partial row for an insert.
 */
#include "database/tables/chats.h"

YORV_DEFINE_TABLE(Chat, ChatsCompanion, ChatsTraits, YORV_CHATS_COLUMNS, QStringLiteral("id"))

ChatsCompanion chatsInsert(const QString& id, const QString& type, const QString& participantIds,
                           const QString& notificationSettings, const QString& adminIds, const QString& permissions)
{
    // The slots not assigned below keep their default state.
    ChatsCompanion c;
    c.id = id;
    c.type = type;
    c.participantIds = participantIds;
    c.notificationSettings = notificationSettings;
    c.adminIds = adminIds;
    c.permissions = permissions;
    return c;
}
