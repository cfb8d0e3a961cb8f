#pragma once

#include "providers/state_holder.h"

#include <QCoroTask>
#include <QPointer>

#include <exception>
#include <functional>

// Holds the result of one asynchronous computation, made when the holder is
// created and again only when it is invalidated. A result that arrives after
// a newer computation started is dropped.
template <typename T>
class FutureStateHolder : public ValueStateHolder<T> {
public:
    using Loader = std::function<QCoro::Task<T>()>;

    FutureStateHolder(QString name, Loader loader, QObject* parent = nullptr)
        : ValueStateHolder<T>(std::move(name), parent), m_loader(std::move(loader))
    {
        start();
    }

    void invalidate() override
    {
        if (!this->isDisposed())
            start();
    }

    void dispose() override
    {
        ++m_generation;
        StateHolder::dispose();
    }

private:
    void start()
    {
        const quint64 generation = ++m_generation;
        this->setState(AsyncValue<T>::loading());
        // Runs on by itself; the task object may go at once.
        QCoro::Task<void> running = run(QPointer<FutureStateHolder>(this), generation, m_loader);
        Q_UNUSED(running);
    }

    static QCoro::Task<void> run(QPointer<FutureStateHolder> self, quint64 generation, Loader loader)
    {
        std::optional<AsyncValue<T>> outcome;
        try {
            T value = co_await loader();
            outcome.emplace(AsyncValue<T>::data(std::move(value)));
        } catch (const std::exception& error) {
            outcome.emplace(AsyncValue<T>::error(QString::fromUtf8(error.what())));
        } catch (...) {
            outcome.emplace(AsyncValue<T>::error(QStringLiteral("unknown error")));
        }
        if (self && self->m_generation == generation)
            self->setState(std::move(*outcome));
    }

    Loader m_loader;
    quint64 m_generation = 0;
};
