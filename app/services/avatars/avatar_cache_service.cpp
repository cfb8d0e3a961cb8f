/*
 * Stores each user's picture as one file and records its source address in two JSON preference
 * entries: needsUpdate compares against the address entry, needsAvatarUpdate against the metadata
 * entry. A batch runs needsUpdate, removeCachedAvatarNow and cacheAvatar in turn for each user,
 * and cacheAvatar writes the file before both entries. The set of downloads in progress is shared
 * by all calls and keeps two of them from fetching the same user's picture at once. Helpers report
 * trouble by throwing, and the public operations turn that into a log line and a plain answer.
 */
#include "services/avatars/avatar_cache_service.h"

#include "services/avatars/avatar_download.h"
#include "utils/failure_text.h"
#include "utils/iso_time.h"
#include "utils/logger.h"

#include "platform/app_folders.h"
#include "platform/file_replacement.h"
#include "platform/platform_registry.h"
#include "platform/preferences.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <chrono>
#include <stdexcept>

namespace {

// How long a cacheAvatar call sleeps between looks at whether another download of the same user
// has ended.
constexpr std::chrono::milliseconds kPollStep{100};
// The pause follows each attempted replacement in a batch; users whose copy is current are passed
// over without waiting.
constexpr std::chrono::milliseconds kBatchSpacing{100};

// May be null when no store is registered: readEntry turns that into an exception, writeEntry into
// false.
std::shared_ptr<yorv::platform::Preferences> preferences()
{
    return yorv::platform::PlatformRegistry::instance().get<yorv::platform::Preferences>();
}

// An own picture as picked (already fitted, so small); never more than a
// download of it could be.
QByteArray readLocalFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(("cannot read " + path + ": " + file.errorString()).toStdString());
    // Checked before reading, so an oversized file is never loaded into memory; a file of exactly
    // kMaxBytes still passes.
    if (file.size() > AvatarDownloader::kMaxBytes)
        throw std::runtime_error(("larger than the bucket allows: " + path).toStdString());
    return file.readAll();
}

} // namespace

std::shared_ptr<AvatarCacheService> AvatarCacheService::instance()
{
    static const auto cache = std::make_shared<AvatarCacheService>();
    return cache;
}

// Replacing dots and separators keeps the name a single component inside the cache folder: "a.b/c"
// gives "avatar_a_b_c.jpg". The ending is fixed and says nothing about the format of the stored
// bytes.
QString AvatarCacheService::cacheFileName(const QString& userId)
{
    QString safe = userId;
    for (QChar& c : safe) {
        const char16_t u = c.unicode();
        const bool kept = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-';
        if (!kept)
            c = QLatin1Char('_');
    }
    return QStringLiteral("avatar_") + safe + QStringLiteral(".jpg");
}

// The folder is remembered only after it is known to exist, so a failed attempt is tried again by
// the next call, while a successful one costs no further disk access.
void AvatarCacheService::ensureDirectory()
{
    if (m_cacheDirectory)
        return;
    const QString path = QDir(yorv::platform::AppFolders::documentsDir()).filePath(kFolderName);
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir())
        throw std::runtime_error(("cannot create " + path).toStdString());
    m_cacheDirectory = path;
}

// Prepares the folder early; cachePathOf does the same on demand, so a failure here does not stop
// later calls from trying again.
QCoro::Task<void> AvatarCacheService::initialize()
{
    try {
        ensureDirectory();
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Failed to initialize avatar cache: ") + QString::fromUtf8(error.what()));
    }
    co_return;
}

// Throws when the folder cannot be made, so callers keep it inside their try blocks.
QString AvatarCacheService::cachePathOf(const QString& userId)
{
    ensureDirectory();
    return QDir(*m_cacheDirectory).filePath(cacheFileName(userId));
}

// A missing entry gives an empty object with present set to false; text that is not a JSON object
// gives an empty object too, but with present true. Only a missing store throws.
QJsonObject AvatarCacheService::readEntry(const QString& key, bool* present)
{
    const auto store = preferences();
    if (!store)
        throw std::runtime_error("no preferences store");
    const auto text = store->getString(key);
    if (present)
        *present = text.has_value();
    if (!text)
        return {};
    return QJsonDocument::fromJson(text->toUtf8()).object();
}

bool AvatarCacheService::writeEntry(const QString& key, const QJsonObject& value)
{
    const auto store = preferences();
    return store && store->setString(key, QString::fromUtf8(QJsonDocument(value).toJson(QJsonDocument::Compact)));
}

// Both entries hold all users in one object, so each is read whole, changed for this user and
// written back. Nothing suspends in between, so another coroutine on this thread cannot slip in
// and have its change overwritten. A failure is only logged: the picture file stays in place.
void AvatarCacheService::storeAvatarMetadata(const QString& userId, const QString& avatarUrl)
{
    try {
        const QString now = IsoTime::nowUtcText();
        QJsonObject metadata = readEntry(kMetadataKey);
        metadata.insert(userId, QJsonObject{{QStringLiteral("avatar_url"), avatarUrl},
                                            {QStringLiteral("cached_at"), now},
                                            {QStringLiteral("last_checked"), now}});
        QJsonObject urls = readEntry(kUrlsKey);
        urls.insert(userId, avatarUrl);
        if (!writeEntry(kMetadataKey, metadata) || !writeEntry(kUrlsKey, urls))
            throw std::runtime_error("the preferences store refused the write");
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Failed to store avatar metadata: ") + QString::fromUtf8(error.what()));
    }
}

// Without a local file, an existing copy is the answer whatever avatarUrl says, so a caller
// wanting a new picture must remove the old copy first. A local file skips the existence check and
// the waiting and replaces the copy directly; avatarUrl is then only recorded.
QCoro::Task<std::optional<QString>> AvatarCacheService::cacheAvatar(QString avatarUrl, QString userId,
                                                                    std::optional<QString> localImageFile)
{
    bool claimed = false;
    std::optional<QString> answer;
    try {
        const QString path = cachePathOf(userId);
        if (!localImageFile && QFileInfo::exists(path))
            co_return path;
        if (!localImageFile) {
            while (m_downloadsInProgress.contains(userId))
                co_await QCoro::sleepFor(kPollStep);
            // The download just waited for may have stored the file. If it failed, this call goes
            // on to try for itself.
            if (QFileInfo::exists(path))
                co_return path;
            // No suspension lies between the last look at the set and this insert, so of several
            // waiting calls just one can claim the user.
            m_downloadsInProgress.insert(userId);
            claimed = true;
        }
        QByteArray bytes;
        if (localImageFile) {
            bytes = readLocalFile(*localImageFile);
        } else {
            const AvatarDownload download = co_await AvatarDownloader::fetch(avatarUrl);
            if (!download.ok()) {
                if (download.status != 0)
                    Logger::error(QStringLiteral("❌ Failed to download avatar: ") + download.error);
                else
                    Logger::error(QStringLiteral("❌ Failed to cache avatar for ") + userId + QStringLiteral(": ")
                                  + download.error);
                // This exception type marks a failure that has been logged, so the handler below
                // stays silent; other exceptions reach the general handler and are logged there.
                throw std::invalid_argument("download failed");
            }
            bytes = download.bytes;
        }
        // Whole or not at all: a full disk leaves the copy cached before.
        yorv::platform::replaceFileContents(path, bytes);
        // Comes after the file is written, so a failed write does not record an address for a
        // picture that was never stored.
        storeAvatarMetadata(userId, avatarUrl);
        answer = path;
    } catch (const std::invalid_argument&) {
        // Already logged.
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to cache avatar for ") + userId + QStringLiteral(": ")
                      + failureText(std::current_exception()));
    }
    // Runs after failures as well, or later calls for this user would wait forever. The flag keeps
    // a local-file call from ending a claim that a running download holds.
    if (claimed)
        m_downloadsInProgress.remove(userId);
    co_return answer;
}

QCoro::Task<QStringList> AvatarCacheService::batchCacheAvatars(QList<QPair<QString, QString>> userIdToUrl)
{
    QStringList replaced;
    for (const auto& [userId, avatarUrl] : userIdToUrl) {
        try {
            const bool stale = co_await needsUpdate(userId, avatarUrl);
            if (!stale)
                continue;
            // The old copy has to go first, because cacheAvatar would otherwise return it without
            // comparing addresses.
            removeCachedAvatarNow(userId);
            if (co_await cacheAvatar(avatarUrl, userId))
                replaced.append(userId);
            co_await QCoro::sleepFor(kBatchSpacing);
        } catch (...) {
            Logger::error(QStringLiteral("❌ Failed to batch cache avatar for ") + userId + QStringLiteral(": ")
                          + failureText(std::current_exception()));
        }
    }
    co_return replaced;
}

// Answers true when in doubt: no address entry, a different address, a missing file or an
// unreadable store all count as stale.
QCoro::Task<bool> AvatarCacheService::needsUpdate(QString userId, QString avatarUrl)
{
    try {
        bool present = false;
        const QJsonObject urls = readEntry(kUrlsKey, &present);
        if (!present)
            co_return true;
        // A missing key reads as an empty string, which would equal an empty avatarUrl; the
        // contains test keeps an unrecorded user from passing as current.
        if (urls.value(userId).toString() == avatarUrl && urls.contains(userId))
            co_return !QFileInfo::exists(cachePathOf(userId));
        co_return true;
    } catch (...) {
        co_return true;
    }
}

// Compares times as well as addresses, but does not look for the file. A copy cached at 10:00 is
// stale for a remote change at 10:05 and current for one at 10:00 exactly. A cached_at that cannot
// be parsed counts as stale.
QCoro::Task<bool> AvatarCacheService::needsAvatarUpdate(QString userId, QString avatarUrl, QDateTime remoteUpdatedAt)
{
    try {
        const QJsonObject metadata = readEntry(kMetadataKey);
        if (!metadata.contains(userId))
            co_return true;
        const QJsonObject entry = metadata.value(userId).toObject();
        if (entry.value(QStringLiteral("avatar_url")).toString() != avatarUrl)
            co_return true;
        if (entry.contains(QStringLiteral("cached_at"))) {
            const auto cachedAt = IsoTime::parse(entry.value(QStringLiteral("cached_at")).toString());
            if (!cachedAt || remoteUpdatedAt > *cachedAt)
                co_return true;
        }
        co_return false;
    } catch (...) {
        co_return true;
    }
}

// Looks only for the file, so the path may belong to an older address; staleness is for
// needsUpdate and needsAvatarUpdate to tell.
std::optional<QString> AvatarCacheService::cachedPathNow(const QString& userId)
{
    try {
        const QString path = cachePathOf(userId);
        if (QFileInfo::exists(path))
            return path;
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Failed to read avatar cache: ") + QString::fromUtf8(error.what()));
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> AvatarCacheService::getCachedAvatarPath(QString userId)
{
    co_return cachedPathNow(userId);
}

QCoro::Task<std::optional<QJsonObject>> AvatarCacheService::getCachedAvatarMetadata(QString userId)
{
    try {
        const QJsonObject metadata = readEntry(kMetadataKey);
        if (metadata.contains(userId))
            co_return metadata.value(userId).toObject();
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Failed to read avatar metadata: ") + QString::fromUtf8(error.what()));
    }
    co_return std::nullopt;
}

// A file that is already gone is no failure. If deleting fails, the exception skips the step
// below, so the recorded address stays alongside the file it describes. Once the address is
// dropped, needsUpdate answers true for this user.
void AvatarCacheService::removeCachedAvatarNow(const QString& userId)
{
    try {
        const QString path = cachePathOf(userId);
        if (QFileInfo::exists(path) && !QFile::remove(path))
            throw std::runtime_error(("cannot delete " + path).toStdString());
        bool present = false;
        QJsonObject urls = readEntry(kUrlsKey, &present);
        if (present && urls.contains(userId)) {
            urls.remove(userId);
            writeEntry(kUrlsKey, urls);
        }
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Failed to remove cached avatar for ") + userId + QStringLiteral(": ")
                      + QString::fromUtf8(error.what()));
    }
}

QCoro::Task<void> AvatarCacheService::removeCachedAvatar(QString userId)
{
    removeCachedAvatarNow(userId);
    co_return;
}
