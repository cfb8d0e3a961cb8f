/*
 * Keeps a user's picture in step across the storage bucket, the avatar_url of the profile row and
 * the local cache. Upload and removal follow a fixed order: the profile changes first, then the
 * old object is deleted, and contacts are told last. Lookups try the cache before the profile and
 * fill the cache from the address found there. Upload, removal and sync log their failures and
 * answer nullopt, false or an empty list, while readUserAvatarUrl hands the error itself to its
 * caller.
 */
#include "services/avatars/avatar_service.h"

#include "services/avatars/avatar_cache_service.h"
#include "services/avatars/avatar_change_service.h"
#include "services/identity/profile_service.h"
#include "utils/failure_text.h"
#include "utils/image_file_loader.h"
#include "utils/logger.h"

#include "backend/supabase_client.h"

#include <QDateTime>
#include <QUrl>

#include <stdexcept>

using yorv::backend::SupabaseClient;

// m_ownClient records that a client was given, because the guarded pointer alone cannot tell a
// destroyed client from one that was never passed.
AvatarService::AvatarService(SupabaseClient* client)
    : m_client(client)
    , m_ownClient(client != nullptr)
    , m_profileService(std::make_shared<ProfileService>(client))
    , m_cacheService(AvatarCacheService::instance())
{
}

AvatarService::~AvatarService() = default;

SupabaseClient& AvatarService::client() const
{
    // A given client that has since been destroyed raises an error instead of silently switching
    // to the process-wide backend.
    if (m_ownClient) {
        if (!m_client)
            throw std::runtime_error("the backend client is gone");
        return *m_client;
    }
    return SupabaseClient::instance();
}

// Takes what follows the first path segment equal to the bucket's name: with a bucket called b,
// /x/b/u1/a.jpg gives u1/a.jpg. The result is empty when the bucket is absent or nothing follows
// it.
QString AvatarService::objectPathOf(const QString& avatarUrl)
{
    const QStringList segments = QUrl(avatarUrl).path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const qsizetype bucket = segments.indexOf(kBucket);
    if (bucket < 0 || bucket + 1 >= segments.size())
        return {};
    return segments.mid(bucket + 1).join(QLatin1Char('/'));
}

QCoro::Task<std::optional<QString>> AvatarService::uploadAndSetAvatar(QString imageFile, QString userId)
{
    // Nothing of this object is touched after the first wait but through
    // copies: a screen may drop its service while an upload runs.
    auto profileService = m_profileService;
    auto cache = m_cacheService;
    try {
        SupabaseClient& backend = client();
        QPointer<SupabaseClient> guard(&backend);
        // Read before the profile is overwritten, since afterwards the old object's address is
        // lost. If this read fails the upload still goes on, but no old object is deleted.
        const std::optional<QString> previous = co_await getUserAvatarUrl(userId);
        const EncodedImage jpeg = co_await ImageFileLoader::squareJpeg(imageFile, kSide, kQuality);
        if (!jpeg.ok()) {
            Logger::error((jpeg.decoded ? QStringLiteral("❌ Image compression failed: ")
                                        : QStringLiteral("❌ Failed to decode image: ")) + jpeg.error);
            Logger::error(QStringLiteral("❌ Failed to compress image"));
            co_return std::nullopt;
        }
        // Reading the profile and compressing the image both wait, and the client may have gone in
        // the meantime.
        if (!guard)
            throw std::runtime_error("the backend client is gone");
        // The time gives each upload its own address, for example u1/avatar_1700000000000.jpg, and
        // contacts fetch a picture again only when its address changed. The leading user id is the
        // folder that removeStoredObject insists on.
        const QString path = userId + QStringLiteral("/avatar_") + QString::number(QDateTime::currentMSecsSinceEpoch())
                             + QStringLiteral(".jpg");
        yorv::backend::UploadOptions options;
        options.contentType = QStringLiteral("image/jpeg");
        // An object already at this path makes the upload fail instead of being overwritten.
        options.upsert = false;
        const auto bucket = guard->storage().from(kBucket);
        const auto uploaded = co_await bucket.upload(path, jpeg.bytes, options);
        if (!uploaded.ok()) {
            Logger::error(QStringLiteral("❌ Avatar upload failed: ") + uploaded.error().toString());
            co_return std::nullopt;
        }
        const QString address = bucket.publicUrl(path).toString();
        const bool updated = co_await profileService->updateUserProfile(address, userId);
        if (!updated) {
            Logger::error(QStringLiteral("❌ Failed to update profile with avatar URL"));
            co_return std::nullopt;
        }
        co_await cache->cacheAvatar(address, userId, imageFile);
        // The old object goes only after the profile names the new one. Equal addresses are left
        // alone, because deleting there would remove the picture just uploaded.
        if (previous && !previous->isEmpty() && *previous != address && guard)
            co_await removeStoredObject(*previous, userId);
        // Receivers react by reading the profile, so the broadcast has to come after the new
        // address is stored.
        co_await AvatarChangeService::instance()->broadcastAvatarUpdate(userId);
        co_return address;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Avatar upload failed: ") + failureText(std::current_exception()));
    }
    co_return std::nullopt;
}

QCoro::Task<void> AvatarService::removeStoredObject(QString avatarUrl, QString userId) const
{
    const QString objectPath = objectPathOf(avatarUrl);
    if (objectPath.isEmpty()) {
        Logger::warning(QStringLiteral("⚠️ Could not extract file path from avatar URL"));
        co_return;
    }
    // Only the user's own folder: an address is outside input.
    if (!objectPath.startsWith(userId + QLatin1Char('/'))) {
        Logger::warning(QStringLiteral("⚠️ Avatar URL does not point into the user's own folder"));
        co_return;
    }
    try {
        const auto bucket = client().storage().from(kBucket);
        QStringList paths;
        paths.append(objectPath);
        const auto removed = co_await bucket.remove(paths);
        // A failed deletion is only logged, so a leftover object does not turn the caller's upload
        // or removal into a failure.
        if (!removed.ok())
            Logger::error(QStringLiteral("❌ Failed to delete avatar from storage: ") + removed.error().toString());
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to delete avatar from storage: ") + failureText(std::current_exception()));
    }
}

QCoro::Task<bool> AvatarService::removeAvatar(QString userId)
{
    auto profileService = m_profileService;
    auto cache = m_cacheService;
    try {
        // The address must be fetched before the profile is cleared, or the object to delete could
        // no longer be found.
        const std::optional<QString> current = co_await getUserAvatarUrl(userId);
        // Contacts must never be sent to a deleted object: the profile lets
        // go of the picture before the object goes.
        const bool cleared = co_await profileService->updateUserProfile(std::nullopt, userId);
        if (!cleared) {
            Logger::error(QStringLiteral("❌ Failed to remove avatar URL from database"));
            co_return false;
        }
        if (current && !current->isEmpty())
            co_await removeStoredObject(*current, userId);
        co_await cache->removeCachedAvatar(userId);
        co_await AvatarChangeService::instance()->broadcastAvatarRemoval(userId);
        co_return true;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Avatar removal failed: ") + failureText(std::current_exception()));
    }
    co_return false;
}

// Separates having no picture, which is a success holding nullopt, from a failed read, which is an
// error.
QCoro::Task<yorv::backend::Result<std::optional<QString>>> AvatarService::readUserAvatarUrl(QString userId)
{
    try {
        const auto result = co_await client()
                                .from(QStringLiteral("profiles"))
                                .select(QStringLiteral("avatar_url"))
                                .eq(QStringLiteral("id"), userId)
                                .maybeSingle()
                                .execute();
        if (!result.ok())
            co_return result.error();
        // A null or missing avatar_url converts to an empty string and so counts as no picture.
        const QString address = result->object().value(QStringLiteral("avatar_url")).toString();
        co_return address.isEmpty() ? std::optional<QString>() : std::optional<QString>(address);
    } catch (const std::exception& error) {
        // This also catches the exception client() throws when a given client is gone, so callers
        // meet it as an ordinary error result.
        co_return yorv::backend::BackendError::invalidRequest(QString::fromUtf8(error.what()));
    }
}

// Merges the two outcomes of readUserAvatarUrl: nullopt here means either no picture or a logged
// failure.
QCoro::Task<std::optional<QString>> AvatarService::getUserAvatarUrl(QString userId)
{
    const auto address = co_await readUserAvatarUrl(userId);
    if (address.ok())
        co_return *address;
    Logger::error(QStringLiteral("❌ Failed to get user avatar URL: ") + address.error().toString());
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> AvatarService::getCachedAvatarPath(QString userId)
{
    co_return co_await m_cacheService->getCachedAvatarPath(userId);
}

QCoro::Task<std::optional<QString>> AvatarService::getAvatarPath(QString userId)
{
    auto cache = m_cacheService;
    try {
        // A cached file is returned without asking the profile whether the address has changed
        // since.
        if (auto cached = co_await cache->getCachedAvatarPath(userId))
            co_return cached;
        const std::optional<QString> address = co_await getUserAvatarUrl(userId);
        if (address && !address->isEmpty())
            co_return co_await cache->cacheAvatar(*address, userId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to get avatar path: ") + failureText(std::current_exception()));
    }
    co_return std::nullopt;
}

QCoro::Task<QStringList> AvatarService::syncAvatarsForUsers(QStringList userIds)
{
    auto cache = m_cacheService;
    QStringList replaced;
    try {
        QList<QPair<QString, QString>> addresses;
        // "in" filters name at most 100 ids a request.
        for (qsizetype start = 0; start < userIds.size(); start += 100) {
            // For 250 ids the loop starts at 0, 100 and 200, and mid() shortens the last slice to
            // 50.
            const auto result = co_await client()
                                    .from(QStringLiteral("profiles"))
                                    .select(QStringLiteral("id,avatar_url"))
                                    .in(QStringLiteral("id"), userIds.mid(start, 100))
                                    .execute();
            // One failed request ends the sync before anything is cached, even if earlier slices
            // succeeded, because caching starts only after the loop.
            if (!result.ok())
                throw std::runtime_error(result.error().toString().toStdString());
            for (const auto& value : result->rows()) {
                const QJsonObject row = value.toObject();
                const QString address = row.value(QStringLiteral("avatar_url")).toString();
                // Users without a picture are left out, so this sync does not touch what the cache
                // holds for them.
                if (!address.isEmpty())
                    addresses.append({row.value(QStringLiteral("id")).toString(), address});
            }
        }
        if (!addresses.isEmpty())
            replaced = co_await cache->batchCacheAvatars(addresses);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to sync avatars: ") + failureText(std::current_exception()));
    }
    co_return replaced;
}
