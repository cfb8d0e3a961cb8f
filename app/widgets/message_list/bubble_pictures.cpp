/*
 * Keeps painted bubbles as pixmaps within a byte budget, so that drawing one again is a single
 * copy. paint() asks pictureOf() and draws the layout directly when it gets null. A bubble gets a
 * picture only at its second sighting, so rows that scroll past once cost no pixmap. m_bytes must
 * match the sum of the stored pictures, and m_uses counts up to date each use.
 */
#include "widgets/message_list/bubble_pictures.h"

#include "utils/least_recently_used.h"

#include <QPaintDevice>
#include <QPainter>

#include <cmath>

BubblePictures::BubblePictures(qint64 budgetBytes) : m_budget(budgetBytes) {}

void BubblePictures::paint(QPainter& painter, const std::shared_ptr<const MessageBubbleLayout>& layout, QPoint origin)
{
    if (const Picture* picture = pictureOf(painter, layout))
        painter.drawPixmap(origin, picture->pixmap);
    else
        layout->paint(painter, origin);
}

namespace {

// Bubbles painted once that are remembered: a few screens of rows.
constexpr qsizetype kSightingsKept = 128;

} // namespace

void BubblePictures::clear()
{
    m_pictures.clear();
    m_seen.clear();
    m_bytes = 0;
}

void BubblePictures::setBudget(qint64 bytes)
{
    m_budget = bytes;
    makeRoom(0);
}

qint64 BubblePictures::budgetFor(QSize viewport, qreal devicePixelRatio)
{
    constexpr int kScreens = 2;
    // Two screens at 4 bytes a pixel: 1000 by 800 at ratio 2 gives 2 * 4 * 800,000 * 4 =
    // 25,600,000 bytes.
    return static_cast<qint64>(kScreens * 4.0 * viewport.width() * viewport.height() * devicePixelRatio *
                               devicePixelRatio);
}

const BubblePictures::Picture* BubblePictures::pictureOf(const QPainter& painter,
                                                         const std::shared_ptr<const MessageBubbleLayout>& layout)
{
    if (layout->media() || layout->size().isEmpty())
        return nullptr;
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    auto found = m_pictures.find(layout.get());
    if (found != m_pictures.end() && found->pixmap.devicePixelRatio() == ratio) {
        found->lastUse = ++m_uses;
        return &*found;
    }
    // A picture made for another pixel ratio skips this test and is replaced below.
    if (found == m_pictures.end() && !seenBefore(layout))
        return nullptr;
    // Rounded up so that no edge is cut: 101 at ratio 1.5 is 151.5 and becomes 152.
    const QSize pixels(static_cast<int>(std::ceil(layout->size().width() * ratio)),
                       static_cast<int>(std::ceil(layout->size().height() * ratio)));
    const qint64 bytes = qint64(pixels.width()) * pixels.height() * 4;
    // A very long unfolded text is painted as it is rather than crowding out
    // the pictures of every other row on the screen.
    if (bytes > m_budget / 4)
        return nullptr;
    if (found != m_pictures.end()) {
        // The old picture leaves the count before makeRoom(), which might otherwise evict others
        // for bytes about to be freed, or erase the entry this iterator points to.
        m_bytes -= found->bytes;
        m_pictures.erase(found);
    }
    makeRoom(bytes);
    QPixmap pixmap(pixels);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    {
        // A new painter starts with defaults, so the caller's settings are copied. The block ends
        // it before the pixmap is moved.
        QPainter onPicture(&pixmap);
        onPicture.setFont(painter.font());
        onPicture.setPen(painter.pen());
        onPicture.setRenderHints(painter.renderHints());
        layout->paint(onPicture, QPoint());
    }
    m_bytes += bytes;
    // The returned pointer holds only until the table next changes.
    return &*m_pictures.insert(layout.get(), Picture{layout, std::move(pixmap), bytes, ++m_uses});
}

bool BubblePictures::seenBefore(const std::shared_ptr<const MessageBubbleLayout>& layout)
{
    // The sighting is used up here: a bubble then found too large for a picture starts again as
    // unseen.
    if (m_seen.remove(layout.get()))
        return true;
    if (m_seen.size() >= kSightingsKept)
        m_seen.erase(leastRecentlyUsed(m_seen));
    m_seen.insert(layout.get(), Sighting{layout, ++m_uses});
    return false;
}

// The least recently drawn pictures go first: the rows on the screen keep theirs.
void BubblePictures::makeRoom(qint64 bytes)
{
    // The test for an empty table ends the loop when the request alone exceeds the budget.
    while (!m_pictures.isEmpty() && m_bytes + bytes > m_budget) {
        const auto oldest = leastRecentlyUsed(m_pictures);
        m_bytes -= oldest->bytes;
        m_pictures.erase(oldest);
    }
}
