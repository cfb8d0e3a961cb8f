#pragma once

#include "backend/backend_error.h"

#include <optional>
#include <utility>

namespace yorv::backend {

// The outcome of a backend call: a value or a BackendError, never both.
template <typename T>
class [[nodiscard]] Result {
public:
    // An empty result is a failure (waitFor() needs the default).
    Result() : m_error{0, QStringLiteral("no_result"), QStringLiteral("No result"), {}, {}, {}} {}
    Result(T value) : m_value(std::move(value)) {}
    Result(BackendError error) : m_error(std::move(error)) {}

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }

    const T& value() const& { return *m_value; }
    T& value() & { return *m_value; }
    T&& value() && { return std::move(*m_value); }
    const T& operator*() const& { return *m_value; }
    T& operator*() & { return *m_value; }
    const T* operator->() const { return &*m_value; }
    T* operator->() { return &*m_value; }

    T valueOr(T fallback) const { return m_value ? *m_value : std::move(fallback); }
    // The value, or a BackendException carrying the error.
    T valueOrThrow() &&
    {
        if (!m_value)
            throw BackendException(m_error);
        return std::move(*m_value);
    }

    // Meaningful only when !ok().
    const BackendError& error() const { return m_error; }

private:
    std::optional<T> m_value;
    BackendError m_error;
};

// A call that yields no value: default-constructed means success.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(BackendError error) : m_failed(true), m_error(std::move(error)) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    void valueOrThrow() const
    {
        if (m_failed)
            throw BackendException(m_error);
    }
    const BackendError& error() const { return m_error; }

private:
    bool m_failed = false;
    BackendError m_error;
};

} // namespace yorv::backend
