#pragma once

#include "theme/app_theme.h"
#include "widgets/message_list/animated_rows.h"
#include "widgets/message_list/bubble_pictures.h"
#include "widgets/message_bubble/message_bubble_layout.h"

#include <QHash>
#include <QPointer>
#include <QStyledItemDelegate>

#include <memory>

class MessageListModel;
class MessageItemView;

// Paints each row of the message list: the day separator when the row
// starts a day, then the bubble. A row's height is an estimate until the
// view asks for it to be measured (as the row comes near the screen), so a
// page of rows landing far from view costs no text layout; heights are
// cached in the model per width. The layouts of the rows measured last are
// kept in a small cache so that measuring, painting and clicks share them,
// and the bubbles painted last as pictures, so that a row that only moves
// is not set again.
class MessageItemDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int kSeparatorHeight = 40;

    MessageItemDelegate(MessageListModel* model, MessageItemView* view, QObject* parent = nullptr);

    void setScheme(const AppColorScheme& scheme);
    const AppColorScheme& scheme() const { return m_scheme; }

    // The row's measured size, or its estimate while it is not measured.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Lays the row out at the view's width unless it is measured already;
    // true when its height changed from what the list had.
    bool measure(int row) const;
    bool isMeasured(int row) const;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The bubble layout of a row at the view's current width; the origin of
    // the layout is the row's top left plus the separator when there is one.
    std::shared_ptr<const MessageBubbleLayout> layoutFor(int row) const;
    // Where a row's layout starts inside the row: below its separator, and
    // moved to the right edge (own bubbles) or the centre (cards) of the
    // width actually shown, which is wider than the measured width while no
    // scroll bar shows.
    QPoint layoutOffset(int row) const;
    // Whether a row that moves by itself was painted and is due again.
    bool isAnimating() const { return m_animated && m_animated->isRunning(); }
    void clearLayouts()
    {
        m_layouts.clear();
        m_pictures.clear();
    }

private:
    int rowWidth() const;
    QSize estimate(int row) const;
    std::shared_ptr<const MessageBubbleLayout> cachedLayout(int row, int width) const;
    void keepLayout(const Message& message, std::shared_ptr<const MessageBubbleLayout> layout, int width,
                    int screenWidth, bool expanded, bool isMe) const;
    void paintSeparator(QPainter* painter, const QRect& rect, const QString& text) const;

    struct CachedLayout {
        std::shared_ptr<const MessageBubbleLayout> layout;
        Message message;
        int width = 0;
        int screenWidth = 0;
        bool expanded = false;
        bool isMe = false;
        quint64 lastUse = 0;
    };
    // Measured heights per kind of bubble, which estimates follow.
    struct HeightAverage {
        qint64 total = 0;
        int count = 0;
    };

    MessageListModel* m_model;
    QPointer<MessageItemView> m_view;
    AppColorScheme m_scheme;
    mutable QHash<QString, CachedLayout> m_layouts;
    mutable quint64 m_uses = 0;
    mutable BubblePictures m_pictures;
    mutable QHash<int, HeightAverage> m_heights;
    AnimatedRows* m_animated = nullptr;
};
