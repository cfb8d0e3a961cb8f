#pragma once

#include "database/tables/messages.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

namespace yorv::test {

inline QString messageUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A message row as the store hands it out, created at a local time.
inline Message messageRow(const QString& sender, const QString& content, const QDateTime& createdLocal,
                          qint64 sequence, const QString& status = QStringLiteral("sent"),
                          const QString& type = QStringLiteral("text"), const QString& id = messageUuid())
{
    Message m;
    m.id = id;
    m.conversationId = QStringLiteral("00000000-0000-4000-8000-000000000001");
    m.senderId = sender;
    m.type = type;
    if (!content.isNull())
        m.content = content;
    m.status = status;
    m.reactions = QStringLiteral("{}");
    m.mentions = QStringLiteral("[]");
    m.linkPreviews = QStringLiteral("[]");
    m.createdAt = DateTime::fromQDateTime(createdLocal.toUTC());
    m.updatedAt = m.createdAt;
    m.sequenceNumber = sequence;
    return m;
}

} // namespace yorv::test
