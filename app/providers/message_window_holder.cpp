/*
 * Translates a message window's signals into one loading, error or data state. The loading flag
 * and error text decide which it is; the cached state is dropped on each transition and rebuilt
 * when next asked for.
 */
#include "providers/message_window_holder.h"

MessageWindowHolder::MessageWindowHolder(QString name, Source source, QObject* parent)
    : StateHolder(std::move(name), parent)
{
    m_window = source ? source() : nullptr;
    // The other methods use m_window unchecked, so a missing source or a null result is replaced
    // by a window without a database.
    if (!m_window)
        m_window = std::make_unique<MessageWindow>(nullptr, QString());
    // Connected before start(), so that a result reported during that call is not missed.
    connect(m_window.get(), &MessageWindow::changed, this, &MessageWindowHolder::onChanged);
    connect(m_window.get(), &MessageWindow::failed, this, &MessageWindowHolder::onFailed);
    m_window->start();
}

const AsyncValue<QList<Message>>& MessageWindowHolder::state() const
{
    if (!m_state) {
        if (!m_error.isEmpty()) {
            m_state = AsyncValue<QList<Message>>::error(m_error);
        } else if (m_loading) {
            m_state = AsyncValue<QList<Message>>::loading();
        } else {
            m_state = AsyncValue<QList<Message>>::data(m_window->rowsNewestFirst());
        }
    }
    return *m_state;
}

void MessageWindowHolder::invalidate()
{
    if (isDisposed())
        return;
    m_loading = true;
    m_error.clear();
    m_state.reset();
    // Watchers are told of the loading state before the reload, which keeps the order right even
    // if the reload answers at once.
    emit changed();
    m_window->reload();
}

void MessageWindowHolder::dispose()
{
    m_window->disconnect(this);
    StateHolder::dispose();
}

void MessageWindowHolder::onChanged(const MessageWindowChange& change)
{
    if (isDisposed())
        return;
    const bool wasLoading = m_loading;
    m_loading = false;
    m_error.clear();
    m_state.reset();
    // Row changes go out before the general signal. A first result without rows emits only
    // changed(), so an empty chat still leaves loading; a later empty change emits nothing.
    if (!change.isEmpty())
        emit windowChanged(change);
    if (wasLoading || !change.isEmpty())
        emit changed();
}

void MessageWindowHolder::onFailed(const QString& error)
{
    if (isDisposed())
        return;
    m_loading = false;
    m_error = error;
    m_state.reset();
    emit changed();
}
