#pragma once

#include <QJsonValue>
#include <QString>
#include <QtGlobal>

#include <cmath>
#include <limits>
#include <optional>

namespace yorv::backend {

// A number from a peer or the server as a whole 64-bit integer inside
// [min, max]; none for NaN, infinities, fractions and anything outside, so
// no out-of-range double is ever cast to an integer.
inline std::optional<qint64> wholeNumberIn(double value, qint64 min, qint64 max)
{
    // 2^63 is exactly representable; every double below it converts safely.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (!std::isfinite(value) || std::trunc(value) != value || value < -kTwoTo63 || value >= kTwoTo63)
        return std::nullopt;
    const auto whole = static_cast<qint64>(value);
    if (whole < min || whole > max)
        return std::nullopt;
    return whole;
}

// A JSON number, or a text spelling a whole number, as a whole number that
// is not negative; none otherwise.
inline std::optional<qint64> nonNegativeWholeNumber(const QJsonValue& value)
{
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    if (value.isDouble())
        return wholeNumberIn(value.toDouble(), 0, kMax);
    if (value.isString()) {
        bool ok = false;
        const qint64 parsed = value.toString().toLongLong(&ok);
        if (ok && parsed >= 0)
            return parsed;
    }
    return std::nullopt;
}

} // namespace yorv::backend
