#include "widgets/message_list/message_list_view.h"

MessageListView::MessageListView(QWidget* parent) : QWidget(parent) {}
MessageListView::~MessageListView() = default;
void MessageListView::setCurrentUserId(const QString&) {}
void MessageListView::setMessages(const QList<Message>&) {}
void MessageListView::showLoading() {}
void MessageListView::showError(const QString&) {}
void MessageListView::setContactName(const QString&) {}
