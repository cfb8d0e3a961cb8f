#pragma once

#include "theme/app_theme.h"
#include "widgets/message_bubble/message_bubble_layout.h"

#include <QHash>
#include <QPointer>
#include <QStyledItemDelegate>

#include <memory>

class MessageListModel;
class MessageItemView;

// Paints each row of the message list: the day separator when the row
// starts a day, then the bubble. Row heights are cached in the model per
// width; the layouts of the rows on screen are kept in a small cache so that
// painting and clicks share them.
class MessageItemDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int kSeparatorHeight = 40;

    MessageItemDelegate(MessageListModel* model, MessageItemView* view, QObject* parent = nullptr);

    void setScheme(const AppColorScheme& scheme);
    const AppColorScheme& scheme() const { return m_scheme; }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The bubble layout of a row at the view's current width; the origin of
    // the layout is the row's top left plus the separator when there is one.
    std::shared_ptr<const MessageBubbleLayout> layoutFor(int row) const;
    // Where a row's layout starts inside the row: below its separator, and
    // moved to the right edge (own bubbles) or the centre (cards) of the
    // width actually shown, which is wider than the measured width while no
    // scroll bar shows.
    QPoint layoutOffset(int row) const;
    void clearLayouts() { m_layouts.clear(); }

private:
    int rowWidth() const;
    void paintSeparator(QPainter* painter, const QRect& rect, const QString& text) const;

    struct CachedLayout {
        std::shared_ptr<const MessageBubbleLayout> layout;
        Message message;
        int width = 0;
        bool expanded = false;
        bool isMe = false;
    };

    MessageListModel* m_model;
    QPointer<MessageItemView> m_view;
    AppColorScheme m_scheme;
    mutable QHash<QString, CachedLayout> m_layouts;
};
