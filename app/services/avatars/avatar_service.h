#pragma once

// The avatars folder: profile pictures, uploaded, removed, cached, and
// refreshed when a contact changes theirs.

#include "backend/result.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class AvatarCacheService;
class ProfileService;

namespace yorv::backend {
class SupabaseClient;
}

// Profile pictures: uploads a new one (the centred square as a 400 × 400
// JPEG in the bucket "avatars", recorded in the profile's "avatar_url"),
// removes the current one, and finds anybody's picture, preferring the
// local cache. Every user of it makes its own and keeps it alive while an
// operation runs. No operation fails outward: each logs and answers its
// neutral value.
class AvatarService {
public:
    static inline const QString kBucket = QStringLiteral("avatars");
    static constexpr int kSide = 400;
    static constexpr int kQuality = 85;

    // Null client means the process-wide one.
    explicit AvatarService(yorv::backend::SupabaseClient* client = nullptr);
    virtual ~AvatarService();

    // The new picture's public address, or none. An older picture of the
    // user is removed from storage only after the new one is recorded.
    virtual QCoro::Task<std::optional<QString>> uploadAndSetAvatar(QString imageFile, QString userId);
    // True when the profile's picture was cleared. The profile is cleared
    // first; the stored object, the cached copy and the contacts follow only
    // then, so a failed update leaves everything as it was.
    virtual QCoro::Task<bool> removeAvatar(QString userId);
    // The profile's address; none when there is no picture and on failure.
    virtual QCoro::Task<std::optional<QString>> getUserAvatarUrl(QString userId);
    // The same, telling "no picture" (an empty value) from a failed read.
    QCoro::Task<yorv::backend::Result<std::optional<QString>>> readUserAvatarUrl(QString userId);
    QCoro::Task<std::optional<QString>> getCachedAvatarPath(QString userId);
    // A local file with the user's picture (downloaded when needed), or none.
    QCoro::Task<std::optional<QString>> getAvatarPath(QString userId);
    // The users whose cached copy was replaced.
    QCoro::Task<QStringList> syncAvatarsForUsers(QStringList userIds);

    // The object path inside the bucket of a public avatar address: the
    // segments after the first "avatars" one; empty when there is none.
    static QString objectPathOf(const QString& avatarUrl);

private:
    yorv::backend::SupabaseClient& client() const;
    QCoro::Task<void> removeStoredObject(QString avatarUrl, QString userId) const;

    QPointer<yorv::backend::SupabaseClient> m_client;
    bool m_ownClient = false;
    std::shared_ptr<ProfileService> m_profileService;
    std::shared_ptr<AvatarCacheService> m_cacheService;
};
