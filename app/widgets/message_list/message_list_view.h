#pragma once

#include "database/tables/messages.h"

#include <QList>
#include <QString>
#include <QWidget>

// The message area of a conversation: loading, error and empty states, and
// the list of messages newest at the bottom over a model with a painted
// delegate, with day separators and the floating date header.
class MessageListView : public QWidget {
    Q_OBJECT

public:
    explicit MessageListView(QWidget* parent = nullptr);
    ~MessageListView() override;

    void setCurrentUserId(const QString& userId);
    // The merged stored and pending rows, newest first. Rows are matched by
    // id, so an added or changed row updates the model in place.
    void setMessages(const QList<Message>& newestFirst);
    void showLoading();
    void showError(const QString& error);
    // The name used by the empty state's "Send a message to " line.
    void setContactName(const QString& contactName);

signals:
    // The user asked to send a failed text of their own again.
    void resendRequested(const Message& message);
    // The floating date header's state after a scroll: whether it shows and
    // the day it names ("" when hidden).
    void floatingHeaderChanged(bool visible, const QString& text);
};
