#pragma once

#include <QSortFilterProxyModel>
#include <QString>

// The rows the search lets through: a name or user name containing the
// search text (lower case); a failed look-up and a loading row always pass.
class ChatListFilterModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit ChatListFilterModel(QObject* parent = nullptr);

    QString searchQuery() const { return m_searchQuery; }
    // Kept in lower case.
    void setSearchQuery(const QString& query);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    QString m_searchQuery;
};
