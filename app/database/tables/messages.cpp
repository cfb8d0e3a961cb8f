/*
 * Defines the messages table from the header's column list and builds the smallest complete
 * partial row for it.
 */
#include "database/tables/messages.h"

YORV_DEFINE_TABLE(Message, MessagesCompanion, MessagesTraits, YORV_MESSAGES_COLUMNS, QStringLiteral("id"))

MessagesCompanion messagesInsert(const QString& id, const QString& conversationId, const QString& senderId,
                                 const QString& type, const QString& status, const QString& reactions,
                                 const QString& mentions, const QString& linkPreviews)
{
    // These eight columns are neither nullable nor defaulted; content, for one, is nullable and
    // stays unset here.
    MessagesCompanion c;
    c.id = id;
    c.conversationId = conversationId;
    c.senderId = senderId;
    c.type = type;
    c.status = status;
    c.reactions = reactions;
    c.mentions = mentions;
    c.linkPreviews = linkPreviews;
    return c;
}
