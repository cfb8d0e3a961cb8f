/*
 * Connects the list view to the tile painting and turns clicks on an avatar into a signal. Each
 * paint reads the row's data from the model anew; the only state kept is a flag that editorEvent
 * sets and takeAvatarClick clears.
 */
#include "screens/chat_list/chat_list_tile_delegate.h"

#include "screens/chat_list/chat_list_model.h"
#include "screens/home/home_widgets.h"

#include <QMouseEvent>
#include <QPainter>

#include <utility>

ChatListTileDelegate::ChatListTileDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

void ChatListTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const AppColorScheme& colors = colorsOf(option.widget);
    if (index.data(ChatListModel::IsLoadingRole).toBool()) {
        paintChatListLoadingRow(*painter, option.rect, colors);
        return;
    }
    const auto tile = index.data(ChatListModel::TileRole).value<ChatListTile>();
    painter->setFont(option.font);
    const bool hovered = option.state.testFlag(QStyle::State_MouseOver);
    // Focus is shown only when it came from the keyboard, so a mouse click leaves no ring.
    const bool focused = option.state.testFlag(QStyle::State_HasFocus) &&
                         option.state.testFlag(QStyle::State_KeyboardFocusChange);
    tile.paint(*painter, option.rect, colors, hovered, focused);
}

QSize ChatListTileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    // A rectangle without width, as before a layout, falls back to 320.
    return {option.rect.width() > 0 ? option.rect.width() : 320, ChatListTile::kHeight};
}

bool ChatListTileDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                       const QModelIndex& index)
{
    if (event->type() == QEvent::MouseButtonRelease && !index.data(ChatListModel::IsLoadingRole).toBool()) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton &&
            ChatListTile::avatarRect(option.rect).contains(mouse->position().toPoint())) {
            // The flag is set before the signal, so a slot connected directly can already take it.
            // Loading rows don't get here, since they have no avatar to preview.
            m_avatarClick = true;
            emit avatarClicked(index);
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

bool ChatListTileDelegate::takeAvatarClick()
{
    return std::exchange(m_avatarClick, false);
}
