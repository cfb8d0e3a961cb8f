/*
 * Finds, decodes and paints round profile pictures, keeping the results in one hash that the views
 * share. A paint calls picture(), which answers from the hash or inserts an entry and starts
 * load(). The loader writes its outcome into that entry and emits pictureChanged, upon which a
 * view repaints and asks again. An entry's generation ties it to one load, so a result that
 * arrives after the entry was replaced or cleared is dropped. The hash has no lock, so calls
 * belong on the interface thread.
 */
#include "widgets/avatar/avatar_pictures.h"

#include "services/avatars/avatar_cache_service.h"
#include "services/avatars/avatar_download.h"
#include "services/avatars/avatar_refresh_notifier.h"
#include "services/avatars/avatar_service.h"
#include "utils/failure_text.h"
#include "utils/image_file_loader.h"
#include "utils/logger.h"
#include "widgets/avatar/colorful_avatar.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <QSet>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kDecodeFactor = 3;
constexpr std::chrono::milliseconds kRingFrame{33};
constexpr double kRingTurnsPerSecond = 1.0;

// One clock for every turning ring, so that they turn together.
double ringAngle()
{
    // The initializer runs once, on the first call. After 250 ms the angle is 0.25 * 360 = 90
    // degrees; fmod wraps it at a full turn.
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return std::fmod(clock.elapsed() / 1000.0 * kRingTurnsPerSecond * 360.0, 360.0);
}

// A ring in the middle of the circle: the share when known, else a turning
// three-quarter arc.
void paintRing(QPainter& painter, const QRectF& bounds, double across, double thickness, const QColor& colour,
               double share)
{
    QPen pen(colour, std::max(1.0, thickness));
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A share starts at twelve o'clock and its negative span runs clockwise: 0.25 gives a span of
    // -1440, a quarter circle. The turning arc negates the angle to go the same way; at 90 degrees
    // it starts at -1440 and spans 4320.
    const QRectF arc(bounds.center().x() - across / 2, bounds.center().y() - across / 2, across, across);
    // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock.
    if (share >= 0)
        painter.drawArc(arc, 90 * 16, -static_cast<int>(std::lround(std::min(share, 1.0) * 360 * 16)));
    else
        painter.drawArc(arc, static_cast<int>(std::lround(-ringAngle() * 16)), 270 * 16);
}

bool ringTurns(AvatarPictures::State state, double progress)
{
    return state == AvatarPictures::State::Downloading || (state == AvatarPictures::State::Receiving && progress < 0);
}

} // namespace

AvatarPictures& AvatarPictures::instance()
{
    // Made on first use and never deleted, so widgets destroyed late at exit still find it alive.
    static AvatarPictures* pictures = new AvatarPictures;
    return *pictures;
}

AvatarPictures::AvatarPictures()
{
    m_turn.setInterval(kRingFrame);
    connect(&m_turn, &QTimer::timeout, this, &AvatarPictures::turnRings);
    connect(&avatarRefreshProvider(), &AvatarRefreshNotifier::pictureReplaced, this,
            qOverload<const QString&>(&AvatarPictures::clearDecoded));
}

// Collects the ids first, because a slot may lead back into picture() and change the hash during
// the loop. The set also gives a user shown at several sizes one signal per frame.
void AvatarPictures::turnRings()
{
    QSet<QString> turning;
    for (const Entry& entry : std::as_const(m_entries))
        if (ringTurns(entry.state, entry.progress))
            turning.insert(entry.userId);
    if (turning.isEmpty()) {
        m_turn.stop();
        return;
    }
    for (const QString& userId : std::as_const(turning))
        emit pictureChanged(userId);
}

// One entry per user, size and caching mode, such as "u1|40|c". The refresh mark stays out, so a
// new mark replaces the entry instead of adding one beside it.
QString AvatarPictures::keyOf(const Request& request)
{
    return request.userId + QLatin1Char('|') + QString::number(request.side) + QLatin1Char('|')
           + (request.enableCaching ? QLatin1Char('c') : QLatin1Char('n'));
}

// Returns without waiting for the load, and gives null for an empty id or a side of 0 or less. An
// entry with the same mark answers even while it loads or after nothing was found, so repaints
// start no further loads.
QImage AvatarPictures::picture(const Request& request)
{
    if (request.userId.isEmpty() || request.side <= 0)
        return {};
    const QString key = keyOf(request);
    auto it = m_entries.find(key);
    if (it != m_entries.end() && it->cacheKey == request.cacheKey)
        return shownImage(*it);
    Entry entry;
    entry.userId = request.userId;
    entry.cacheKey = request.cacheKey;
    // The counter goes on even when the hash is cleared. If load 7 is still running when a new
    // mark starts load 8, load 7 finds 8 in the entry and gives up.
    entry.generation = ++m_generation;
    // A reload keeps the old picture on screen until the new one is known.
    if (it != m_entries.end()) {
        entry.image = it->image;
        entry.source = it->source;
    }
    m_entries.insert(key, entry);
    load(key, request, entry.generation);
    // Looked up afresh: the insert invalidates the iterator, and load() runs up to its first real
    // suspension before it returns, so the entry may have changed already.
    return shownImage(m_entries.value(key));
}

QImage AvatarPictures::shownImage(const Entry& entry)
{
    // While a reload checks, the picture before it stays.
    return entry.state == State::Picture || entry.state == State::Checking ? entry.image : QImage();
}

AvatarPictures::State AvatarPictures::state(const Request& request) const
{
    const auto it = m_entries.constFind(keyOf(request));
    return it == m_entries.constEnd() ? State::Checking : it->state;
}

double AvatarPictures::progress(const Request& request) const
{
    const auto it = m_entries.constFind(keyOf(request));
    return it == m_entries.constEnd() ? -1 : it->progress;
}

QString AvatarPictures::sourceOf(const Request& request) const
{
    const auto it = m_entries.constFind(keyOf(request));
    return it == m_entries.constEnd() || shownImage(*it).isNull() ? QString() : it->source;
}

// Loads in progress go on, but find no entry at the end and drop their result. The signal comes
// after the clearing, so that a repaint starts a new load.
void AvatarPictures::clearDecoded()
{
    m_entries.clear();
    emit pictureChanged(QString());
}

void AvatarPictures::clearDecoded(const QString& userId)
{
    const auto removed = m_entries.removeIf([&](const auto& entry) { return entry.value().userId == userId; });
    if (removed > 0)
        emit pictureChanged(userId);
}

// Ignores reports of a load whose entry was replaced or cleared. Leaving out the progress sets it
// back to -1, unknown.
void AvatarPictures::setState(const QString& key, quint64 generation, State state, double progress)
{
    auto it = m_entries.find(key);
    if (it == m_entries.end() || it->generation != generation)
        return;
    it->state = state;
    it->progress = progress;
    if (ringTurns(state, progress) && !m_turn.isActive())
        m_turn.start();
    emit pictureChanged(it->userId);
}

// A failed decode returns the default Outcome, Fallback without an image, which load() takes as
// the sign of a corrupt copy. The source is the stored address, or the file path when there is no
// metadata.
QCoro::Task<AvatarPictures::Outcome> AvatarPictures::loadCached(QString userId, QString path, int decodeSide)
{
    Outcome outcome;
    const LoadedImage loaded = co_await ImageFileLoader::load(path, decodeSide, PictureOrigin::Peer);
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

// Tries the cached file first, whatever enableCaching says, then the address: through the cache,
// or directly when caching is off. The parameters are copies because the coroutine can outlive the
// call in picture(). That caller does not await the task, so exceptions end here as a log line and
// the letter circle.
QCoro::Task<void> AvatarPictures::load(QString key, Request request, quint64 generation)
{
    // After a wait, members may be touched only while this guard is still set.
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
                if (request.enableCaching) {
                    if (self)
                        self->setState(key, generation, State::Downloading);
                    const std::optional<QString> path = co_await service->getAvatarPath(userId);
                    if (path)
                        outcome = co_await loadCached(userId, *path, decodeSide);
                } else if (self) {
                    outcome = co_await self->loadFromAddress(key, generation, *address, decodeSide);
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
    // The hash may have changed during the waits, so the entry is found again and must still carry
    // this load's generation.
    auto it = m_entries.find(key);
    if (it == m_entries.end() || it->generation != generation)
        co_return;
    it->state = outcome.state;
    // Without a new picture this also drops the old one that a reload had kept.
    it->image = outcome.state == State::Picture ? outcome.image : QImage();
    it->source = outcome.source;
    emit pictureChanged(userId);
}

QCoro::Task<AvatarPictures::Outcome> AvatarPictures::loadFromAddress(QString key, quint64 generation, QString address,
                                                                     int decodeSide)
{
    QPointer<AvatarPictures> self(this);
    setState(key, generation, State::Receiving);
    // Captures copies and the guard, since reports come while this coroutine is suspended. 30 of
    // 120 bytes gives 0.25; without a known total nothing is set, so progress stays -1 and the
    // ring keeps turning.
    const auto received = [self, key, generation](qint64 bytes, qint64 total) {
        if (self && total > 0)
            self->setState(key, generation, State::Receiving, std::clamp(double(bytes) / double(total), 0.0, 1.0));
    };
    const AvatarDownload download = co_await AvatarDownloader::fetch(address, received);
    // Never a co_await inside a conditional expression: g++ 12 gives its
    // result one reference too few, and the decoded picture is freed twice.
    LoadedImage loaded{{}, download.error};
    // After a failed download the download's own error stays in place, so decoding is skipped and
    // the branch below logs that error.
    if (download.ok())
        loaded = co_await ImageFileLoader::loadBytes(download.bytes, decodeSide, PictureOrigin::Peer);
    if (loaded.ok())
        co_return Outcome{State::Picture, loaded.image, address};
    Logger::error(QStringLiteral("❌ Failed to load avatar image: ") + loaded.error);
    Logger::error(QStringLiteral("❌ Avatar path was: ") + address);
    co_return Outcome{};
}

void AvatarPictures::paint(QPainter& painter, const QRectF& bounds, const QImage& picture, State state,
                           const QString& username, const QString& userId, double progress)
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
    } else if (state == State::Downloading || state == State::Receiving) {
        // With bounds 40 wide the downloading ring is 12 across and 2 thick, the receiving one 10
        // across and 1.6 thick.
        const double radius = bounds.width() / 2;
        const bool downloading = state == State::Downloading;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(downloading ? 0xFFE0E0E0 : 0xFFEEEEEE));
        painter.drawEllipse(bounds);
        if (downloading)
            paintRing(painter, bounds, 0.6 * radius, 0.1 * radius, QColor::fromRgba(0xFF757575), -1);
        else
            paintRing(painter, bounds, 0.5 * radius, 0.08 * radius, QColor::fromRgba(0xFF9E9E9E), progress);
    } else {
        ColorfulAvatar::paint(painter, bounds, ColorfulAvatar::initialOf(username), userId);
    }
    painter.restore();
}

void AvatarPictures::paintFor(QPainter& painter, const QRectF& bounds, const Request& request,
                              const QString& username, const QString& place)
{
    // This call goes first because it creates the entry; state() and progress() then describe that
    // same entry.
    const QImage image = picture(request);
    const State shown = state(request);
    paint(painter, bounds, image, shown, username, request.userId, progress(request));
    // Only what is settled: a picture, or the letter once none is found.
    if (!image.isNull())
        notePainted(place, request.userId, sourceOf(request));
    else if (shown == State::Fallback)
        notePainted(place, request.userId, QString());
}

void AvatarPictures::notePainted(const QString& place, const QString& userId, const QString& source)
{
    if (!place.isEmpty())
        m_painted[place].insert(userId, source);
}
