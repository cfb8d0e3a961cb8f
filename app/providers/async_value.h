/*
 * Carries the outcome of a load as a status plus at most one payload. The constructor is private,
 * so a new state comes from a factory, which keeps the status and the filled member in step.
 */
#pragma once

#include <QString>

#include <optional>
#include <stdexcept>
#include <utility>

// What a watcher of a state holder sees: loading, a value, or an error.
template <typename T>
class AsyncValue {
public:
    enum class Status { Loading, Data, Error };

    static AsyncValue loading() { return AsyncValue(Status::Loading); }
    static AsyncValue data(T value)
    {
        AsyncValue result(Status::Data);
        // Constructs T inside the optional, so T needs no default constructor; the loading and
        // error states hold no T.
        result.m_value.emplace(std::move(value));
        return result;
    }
    static AsyncValue error(QString message)
    {
        AsyncValue result(Status::Error);
        result.m_error = std::move(message);
        return result;
    }

    Status status() const { return m_status; }
    bool isLoading() const { return m_status == Status::Loading; }
    bool hasValue() const { return m_status == Status::Data; }
    bool hasError() const { return m_status == Status::Error; }
    // The value; throws while loading or after an error.
    const T& value() const
    {
        if (!m_value)
            throw std::logic_error("The state holds no value");
        return *m_value;
    }
    // Empty while loading and for data; ask hasError() to tell the states apart.
    const QString& errorMessage() const { return m_error; }

private:
    explicit AsyncValue(Status status) : m_status(status) {}

    Status m_status;
    std::optional<T> m_value;
    QString m_error;
};
