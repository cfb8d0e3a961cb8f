#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

// One local copy of each user's profile picture in the folder
// "avatar_cache", with the address it came from and when it was stored (the
// preference entries "cached_avatar_metadata" and "cached_avatar_urls"), so
// that the avatar sync can tell stale copies. No operation fails outward.
class AvatarCacheService {
public:
    static inline const QString kFolderName = QStringLiteral("avatar_cache");
    static inline const QString kMetadataKey = QStringLiteral("cached_avatar_metadata");
    static inline const QString kUrlsKey = QStringLiteral("cached_avatar_urls");

    // The process's one cache, made on first use.
    static std::shared_ptr<AvatarCacheService> instance();

    // Sets the folder and creates it when missing; a failure is logged.
    QCoro::Task<void> initialize();
    std::optional<QString> cacheDirectory() const { return m_cacheDirectory; }

    // The cached file (downloaded, or the picked file's bytes with
    // localImageFile), or none.
    QCoro::Task<std::optional<QString>> cacheAvatar(QString avatarUrl, QString userId,
                                                    std::optional<QString> localImageFile = std::nullopt);
    // Refreshes the copies whose address changed or whose file is gone,
    // 100 ms apart; answers the users whose copy was stored anew.
    QCoro::Task<QStringList> batchCacheAvatars(QList<QPair<QString, QString>> userIdToUrl);
    QCoro::Task<bool> needsUpdate(QString userId, QString avatarUrl);
    QCoro::Task<bool> needsAvatarUpdate(QString userId, QString avatarUrl, QDateTime remoteUpdatedAt);
    QCoro::Task<std::optional<QString>> getCachedAvatarPath(QString userId);
    QCoro::Task<std::optional<QJsonObject>> getCachedAvatarMetadata(QString userId);
    QCoro::Task<void> removeCachedAvatar(QString userId);

    // Synchronous forms for painting code that must not wait.
    std::optional<QString> cachedPathNow(const QString& userId);
    void removeCachedAvatarNow(const QString& userId);

    // "avatar_" + the id with every character but A-Z, a-z, 0-9 and "-"
    // replaced by "_" + ".jpg".
    static QString cacheFileName(const QString& userId);
    bool isDownloading(const QString& userId) const { return m_downloadsInProgress.contains(userId); }
    // Tests move the documents folder between cases.
    void resetForTesting() { m_cacheDirectory.reset(); }

private:
    void ensureDirectory();
    QString cachePathOf(const QString& userId);
    void storeAvatarMetadata(const QString& userId, const QString& avatarUrl);
    static QJsonObject readEntry(const QString& key, bool* present = nullptr);
    static bool writeEntry(const QString& key, const QJsonObject& value);

    std::optional<QString> m_cacheDirectory;
    QSet<QString> m_downloadsInProgress;
};
