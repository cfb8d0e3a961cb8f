#pragma once

#include "database/tables/messages.h"
#include "platform/app_folders.h"
#include "services/media/transfers/queued_download_manager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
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

// Where the download manager leaves the row's received attachment, in the
// documents folder of the moment: the one file a received attachment has.
inline QString downloadedCopyPath(const Message& row)
{
    const auto [folder, name] = QueuedDownloadManager::localName(row.type, row.id, row.originalFilename);
    return QDir(yorv::platform::AppFolders::documentsDir()).filePath(folder + QLatin1Char('/') + name);
}

// The row as its completed download left it.
// Its copy is there (a few bytes unless the test wrote one already): a
// completed row whose copy has gone downloads again.
inline Message downloaded(Message row)
{
    row.downloadStatus = QStringLiteral("completed");
    row.mediaPath = downloadedCopyPath(row);
    if (!QFile::exists(*row.mediaPath)) {
        QDir().mkpath(QFileInfo(*row.mediaPath).absolutePath());
        QFile copy(*row.mediaPath);
        if (copy.open(QIODevice::WriteOnly))
            copy.write("copy");
    }
    return row;
}

// Addresses a hostile sender may put where the download address belongs,
// each naming a file of the user's own.
inline QStringList peerPathsToOwnFiles(const QString& home)
{
    const QString file = QDir(home).filePath(QStringLiteral("secret.pdf"));
    return {file, QStringLiteral("file://") + file, QStringLiteral("../../secret.pdf"), QStringLiteral("secret.pdf")};
}

} // namespace yorv::test
