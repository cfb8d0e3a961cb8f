/*
 * Turns the stream of a query source into AsyncValue states: loading until the first result, then
 * data or an error. The constructor subscribes at once, and invalidate() calls the same source
 * again for a new stream.
 */
#pragma once

#include "database/app_database.h"
#include "providers/state_holder.h"

#include <functional>

// Holds the latest result of a watched query and re-emits whenever the query
// does. Invalidating drops the subscription and subscribes afresh.
template <typename T>
class StreamStateHolder : public ValueStateHolder<T> {
public:
    using Source = std::function<QueryStream<T>()>;

    StreamStateHolder(QString name, Source source, QObject* parent = nullptr)
        : ValueStateHolder<T>(std::move(name), parent), m_source(std::move(source))
    {
        subscribe();
    }

    void invalidate() override
    {
        if (this->isDisposed())
            return;
        // Cancelled before the loading state is set, so a result of the old stream does not
        // replace it.
        m_subscription.cancel();
        this->setState(AsyncValue<T>::loading());
        subscribe();
    }

    void dispose() override
    {
        m_subscription.cancel();
        StateHolder::dispose();
    }

private:
    void subscribe()
    {
        // Catches a source or listen() that throws; errors of the running stream come through the
        // second callback.
        try {
            m_subscription = m_source().listen(
                this, [this](const T& value) { this->setState(AsyncValue<T>::data(value)); },
                [this](const QString& error) { this->setState(AsyncValue<T>::error(error)); });
        } catch (const std::exception& error) {
            this->setState(AsyncValue<T>::error(QString::fromUtf8(error.what())));
        }
    }

    Source m_source;
    StreamSubscription m_subscription;
};
