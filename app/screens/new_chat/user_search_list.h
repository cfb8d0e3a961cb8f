#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QStyledItemDelegate>

// One user found by the search, from a "profiles" row.
struct UserSearchResult {
    QString id;
    QString name; // the display name, else the user name
    QString username;
    bool online = false;

    bool operator==(const UserSearchResult&) const = default;
};

// The users found, one row each, in the order the backend returned them.
class UserSearchModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, NameRole, UsernameRole };

    using QAbstractListModel::QAbstractListModel;

    const QList<UserSearchResult>& results() const { return m_results; }
    void setResults(QList<UserSearchResult> results);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    QList<UserSearchResult> m_results;
};

// Paints a found user: avatar, name, "@" and the user name, and an
// "Offline" badge.
class UserSearchDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static constexpr int kHeight = 68;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
