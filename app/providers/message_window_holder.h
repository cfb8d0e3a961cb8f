#pragma once

#include "database/message_window.h"
#include "providers/async_value.h"
#include "providers/state_holder.h"

#include <QList>

#include <functional>
#include <memory>

// The messages of one conversation as a state holder over a message
// window: watchers that keep rows of their own follow windowChanged();
// state() is the held rows newest first, built only when asked for.
// Invalidating reads the held range again; what differs reaches the
// watchers as one more change.
class MessageWindowHolder : public StateHolder {
    Q_OBJECT

public:
    using Source = std::function<std::unique_ptr<MessageWindow>()>;

    MessageWindowHolder(QString name, Source source, QObject* parent = nullptr);

    const AsyncValue<QList<Message>>& state() const;
    // Never null while the holder lives.
    MessageWindow* window() const { return m_window.get(); }
    bool isLoading() const { return m_loading; }
    bool hasError() const { return !m_error.isEmpty(); }
    const QString& errorMessage() const { return m_error; }

    void invalidate() override;
    void dispose() override;

signals:
    void windowChanged(const MessageWindowChange& change);

private:
    void onChanged(const MessageWindowChange& change);
    void onFailed(const QString& error);

    std::unique_ptr<MessageWindow> m_window;
    bool m_loading = true;
    QString m_error;
    mutable std::optional<AsyncValue<QList<Message>>> m_state;
};
