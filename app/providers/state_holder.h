#pragma once

#include "providers/async_value.h"

#include <QObject>
#include <QString>

// A reactive state container: screens and services watch it and hear of
// every new state through changed().
class StateHolder : public QObject {
    Q_OBJECT

public:
    explicit StateHolder(QString name, QObject* parent = nullptr);

    const QString& name() const { return m_name; }
    // Drops the current state and computes or subscribes afresh; watchers
    // keep the same holder and receive the new state.
    virtual void invalidate() = 0;
    // Stops all work; the holder emits nothing afterwards.
    virtual void dispose() { m_disposed = true; }
    bool isDisposed() const { return m_disposed; }

signals:
    void changed();

private:
    QString m_name;
    bool m_disposed = false;
};

// A state holder with a value of type T.
template <typename T>
class ValueStateHolder : public StateHolder {
public:
    explicit ValueStateHolder(QString name, QObject* parent = nullptr)
        : StateHolder(std::move(name), parent)
    {
    }

    const AsyncValue<T>& state() const { return m_state; }

protected:
    void setState(AsyncValue<T> state)
    {
        if (isDisposed())
            return;
        m_state = std::move(state);
        emit changed();
    }

private:
    AsyncValue<T> m_state = AsyncValue<T>::loading();
};
