#include "widgets/avatar/avatar_pictures.h"

#include "services/avatar_cache_service.h"
#include "services/avatar_download.h"
#include "services/avatar_service.h"
#include "utils/failure_text.h"
#include "utils/logger.h"
#include "widgets/avatar/colorful_avatar.h"
#include "widgets/image_picker/image_file_loader.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <cmath>

namespace {

constexpr int kDecodeFactor = 3;

} // namespace

AvatarPictures& AvatarPictures::instance()
{
    static AvatarPictures* pictures = new AvatarPictures;
    return *pictures;
}

QString AvatarPictures::keyOf(const Request& request)
{
    return request.userId + QLatin1Char('|') + QString::number(request.side) + QLatin1Char('|')
           + (request.enableCaching ? QLatin1Char('c') : QLatin1Char('n'));
}

QImage AvatarPictures::picture(const Request& request)
{
    if (request.userId.isEmpty() || request.side <= 0)
        return {};
    const QString key = keyOf(request);
    auto it = m_entries.find(key);
    if (it != m_entries.end() && it->cacheKey == request.cacheKey)
        return it->state == State::Picture ? it->image : QImage();
    Entry entry;
    entry.cacheKey = request.cacheKey;
    entry.generation = ++m_generation;
    // A reload keeps the old picture on screen until the new one is known.
    if (it != m_entries.end()) {
        entry.image = it->image;
        entry.source = it->source;
    }
    m_entries.insert(key, entry);
    load(key, request, entry.generation);
    const auto& now = m_entries.value(key);
    return now.state == State::Picture || now.state == State::Checking ? now.image : QImage();
}

AvatarPictures::State AvatarPictures::state(const Request& request) const
{
    const auto it = m_entries.constFind(keyOf(request));
    return it == m_entries.constEnd() ? State::Checking : it->state;
}

QString AvatarPictures::sourceOf(const Request& request) const
{
    const auto it = m_entries.constFind(keyOf(request));
    return it == m_entries.constEnd() || it->state != State::Picture ? QString() : it->source;
}

void AvatarPictures::clearDecoded()
{
    m_entries.clear();
    emit pictureChanged(QString());
}

void AvatarPictures::setDownloading(const QString& key, quint64 generation, const QString& userId)
{
    auto it = m_entries.find(key);
    if (it == m_entries.end() || it->generation != generation)
        return;
    it->state = State::Downloading;
    emit pictureChanged(userId);
}

QCoro::Task<AvatarPictures::Outcome> AvatarPictures::loadCached(QString userId, QString path, int decodeSide)
{
    Outcome outcome;
    const LoadedImage loaded = co_await ImageFileLoader::load(path, decodeSide);
    if (loaded.ok()) {
        outcome.state = State::Picture;
        outcome.image = loaded.image;
        auto metadata = co_await AvatarCacheService::instance()->getCachedAvatarMetadata(userId);
        outcome.source = metadata ? metadata->value(QStringLiteral("avatar_url")).toString() : path;
        co_return outcome;
    }
    Logger::error(QStringLiteral("❌ Failed to load avatar image: ") + loaded.error);
    Logger::error(QStringLiteral("❌ Avatar path was: ") + path);
    co_return outcome;
}

QCoro::Task<void> AvatarPictures::load(QString key, Request request, quint64 generation)
{
    QPointer<AvatarPictures> self(this);
    auto service = std::make_shared<AvatarService>();
    const QString userId = request.userId;
    const int decodeSide = kDecodeFactor * request.side;
    Outcome outcome;
    try {
        std::optional<QString> cached = co_await service->getCachedAvatarPath(userId);
        if (cached && QFileInfo::exists(*cached)) {
            outcome = co_await loadCached(userId, *cached, decodeSide);
            if (outcome.state != State::Picture) {
                // A corrupt copy is dropped and fetched again, once per load.
                if (co_await service->getCachedAvatarPath(userId)) {
                    co_await AvatarCacheService::instance()->removeCachedAvatar(userId);
                    Logger::info(QStringLiteral("🗑️ Deleted corrupted cached avatar for ") + userId);
                }
                const std::optional<QString> again = co_await service->getAvatarPath(userId);
                if (again)
                    outcome = co_await loadCached(userId, *again, decodeSide);
                Logger::info(outcome.state == State::Picture
                                 ? QStringLiteral("✅ Avatar recovered successfully for ") + userId
                                 : QStringLiteral("👤 No avatar available for ") + userId + QStringLiteral(", showing initials"));
            }
        } else {
            const std::optional<QString> address = co_await service->getUserAvatarUrl(userId);
            if (address && !address->isEmpty()) {
                if (self)
                    self->setDownloading(key, generation, userId);
                if (request.enableCaching) {
                    const std::optional<QString> path = co_await service->getAvatarPath(userId);
                    if (path)
                        outcome = co_await loadCached(userId, *path, decodeSide);
                } else {
                    const AvatarDownload download = co_await AvatarDownloader::fetch(*address);
                    const LoadedImage loaded = download.ok() ? co_await ImageFileLoader::loadBytes(download.bytes, decodeSide)
                                                             : LoadedImage{{}, download.error};
                    if (loaded.ok()) {
                        outcome = {State::Picture, loaded.image, *address};
                    } else {
                        Logger::error(QStringLiteral("❌ Failed to load avatar image: ") + loaded.error);
                        Logger::error(QStringLiteral("❌ Avatar path was: ") + *address);
                    }
                }
            }
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ AVATAR DEBUG: Failed to load avatar for user ") + userId + QStringLiteral(": ")
                      + failureText(std::current_exception()));
        outcome = {};
    }
    if (!self)
        co_return;
    auto it = m_entries.find(key);
    if (it == m_entries.end() || it->generation != generation)
        co_return;
    it->state = outcome.state;
    it->image = outcome.state == State::Picture ? outcome.image : QImage();
    it->source = outcome.source;
    emit pictureChanged(userId);
}

void AvatarPictures::paint(QPainter& painter, const QRectF& bounds, const QImage& picture, State state,
                           const QString& username, const QString& userId)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!picture.isNull()) {
        QPainterPath circle;
        circle.addEllipse(bounds);
        painter.setClipPath(circle);
        // Cover the circle: the centred square of the picture.
        const QRect square = ImageFileLoader::centredSquare(picture.size());
        painter.drawImage(bounds, picture, QRectF(square));
    } else if (state == State::Downloading) {
        const double radius = bounds.width() / 2;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(0xFFE0E0E0));
        painter.drawEllipse(bounds);
        const double ring = 0.6 * radius;
        QPen pen(QColor::fromRgba(0xFF757575), std::max(1.0, 0.1 * radius));
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const QRectF arc(bounds.center().x() - ring / 2, bounds.center().y() - ring / 2, ring, ring);
        painter.drawArc(arc, 90 * 16, 270 * 16);
    } else {
        ColorfulAvatar::paint(painter, bounds, ColorfulAvatar::initialOf(username), userId);
    }
    painter.restore();
}

void AvatarPictures::paintFor(QPainter& painter, const QRectF& bounds, const Request& request,
                              const QString& username, const QString& place)
{
    const QImage image = picture(request);
    paint(painter, bounds, image, state(request), username, request.userId);
    notePainted(place, request.userId, image.isNull() ? QString() : sourceOf(request));
}

void AvatarPictures::notePainted(const QString& place, const QString& userId, const QString& source)
{
    if (!place.isEmpty())
        m_painted[place].insert(userId, source);
}
