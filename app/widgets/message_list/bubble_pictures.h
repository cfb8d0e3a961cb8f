#pragma once

#include "widgets/message_bubble/message_bubble_layout.h"

#include <QHash>
#include <QPixmap>
#include <QPoint>
#include <QSize>

#include <memory>

class QPainter;

// Pictures of painted bubbles for the rows on and near the screen. A row
// that only moves (a message added below it, a scroll) is drawn from its
// picture instead of setting its text on the painter again. A bubble gets
// its picture the second time it is painted: one painted once may never be
// again (a fast scroll passes it), one painted twice is moving slowly
// enough to be painted again. A layout never changes once made, so its
// picture cannot go stale; bubbles that show media, which draw what loads
// later, are always painted as they are.
class BubblePictures {
public:
    static constexpr qint64 kDefaultBudgetBytes = 8 * 1024 * 1024;

    explicit BubblePictures(qint64 budgetBytes = kDefaultBudgetBytes);

    // Paints the layout with its origin at origin, as layout.paint does.
    void paint(QPainter& painter, const std::shared_ptr<const MessageBubbleLayout>& layout, QPoint origin);
    void clear();
    // Pictures beyond the budget go, the least recently drawn first.
    void setBudget(qint64 bytes);
    // The budget for a view of that size: two screens of pixels.
    static qint64 budgetFor(QSize viewport, qreal devicePixelRatio);

    // Pictures held, and the bytes of their pixels.
    qsizetype count() const { return m_pictures.size(); }
    qint64 bytes() const { return m_bytes; }

private:
    struct Picture {
        std::shared_ptr<const MessageBubbleLayout> layout; // keeps the key's address from being reused
        QPixmap pixmap;
        qint64 bytes = 0;
        quint64 lastUse = 0;
    };

    // Bubbles painted once, by when they were.
    struct Sighting {
        std::shared_ptr<const MessageBubbleLayout> layout;
        quint64 lastUse = 0;
    };

    const Picture* pictureOf(const QPainter& painter, const std::shared_ptr<const MessageBubbleLayout>& layout);
    // True when the layout was painted before; notes it otherwise.
    bool seenBefore(const std::shared_ptr<const MessageBubbleLayout>& layout);
    void makeRoom(qint64 bytes);

    qint64 m_budget;
    qint64 m_bytes = 0;
    quint64 m_uses = 0;
    QHash<const MessageBubbleLayout*, Picture> m_pictures;
    QHash<const MessageBubbleLayout*, Sighting> m_seen;
};
