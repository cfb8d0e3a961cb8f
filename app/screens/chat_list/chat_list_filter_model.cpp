/*
 * Narrows the chat list to the rows that match the search text, which is lowered once here and
 * compared with text the source model has already lowered.
 */
#include "screens/chat_list/chat_list_filter_model.h"

#include "screens/chat_list/chat_list_model.h"

ChatListFilterModel::ChatListFilterModel(QObject* parent) : QSortFilterProxyModel(parent)
{
    // Rows are tested again when their data changes, for instance when a loading contact gets its
    // name.
    setDynamicSortFilter(true);
}

void ChatListFilterModel::setSearchQuery(const QString& query)
{
    const QString lowered = query.toLower();
    // Compared after lowering, so going from "ann" to "Ann" filters nothing again.
    if (lowered == m_searchQuery)
        return;
    m_searchQuery = lowered;
    invalidateRowsFilter();
}

bool ChatListFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    if (m_searchQuery.isEmpty())
        return true;
    const QModelIndex row = sourceModel()->index(sourceRow, 0, sourceParent);
    if (row.data(ChatListModel::AlwaysVisibleRole).toBool())
        return true;
    if (row.data(ChatListModel::SearchNameRole).toString().contains(m_searchQuery))
        return true;
    const QString username = row.data(ChatListModel::SearchUsernameRole).toString();
    return !username.isEmpty() && username.contains(m_searchQuery);
}
