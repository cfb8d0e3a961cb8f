#pragma once

#include <QModelIndex>
#include <QStyledItemDelegate>

// Paints the conversation rows of a ChatListModel; a click on the avatar
// asks for the avatar preview instead of opening the row.
class ChatListTileDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ChatListTileDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // True once after a click went to an avatar: the view still reports it
    // as a click on the row.
    bool takeAvatarClick();

signals:
    void avatarClicked(const QModelIndex& index);

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    bool m_avatarClick = false;
};
