#pragma once

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

// One slot of a partial row: absent, or present with a value that may be NULL.
template <class T>
class Value {
public:
    using value_type = T;

    Value() = default;                          // absent
    Value(std::nullopt_t) : m_present(true) {}  // present NULL
    Value(std::optional<T> value) : m_present(true), m_value(std::move(value)) {}
    template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, Value> &&
                 !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
                 !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> &&
                 std::is_constructible_v<T, U &&>)
    Value(U&& value) : m_present(true), m_value(T(std::forward<U>(value)))
    {
    }

    static Value absent() { return Value(); }
    static Value null() { return Value(std::nullopt); }

    bool present() const { return m_present; }
    bool isNull() const { return m_present && !m_value.has_value(); }
    // The value of a present slot; empty when absent or NULL.
    const std::optional<T>& value() const { return m_value; }
    const T& get() const
    {
        if (!m_value)
            throw std::logic_error("Value is absent or null");
        return *m_value;
    }

    bool operator==(const Value& other) const = default;

private:
    bool m_present = false;
    std::optional<T> m_value;
};
