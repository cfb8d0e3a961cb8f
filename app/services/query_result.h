#pragma once

#include "backend/rest/rest_response.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace query_result_detail {
inline bool isEmptyValue(const QJsonValue& value)
{
    return value.isNull() || value.isUndefined() || (value.isArray() && value.toArray().isEmpty());
}
inline bool isEmptyValue(const yorv::backend::RestResponse& response) { return isEmptyValue(response.data); }
template <typename T>
bool isEmptyValue(const T&)
{
    return false;
}
} // namespace query_result_detail

// The outcome of a guarded query: a failure is never "empty", so callers
// test isSuccess before isEmpty.
template <typename T>
struct QueryResult {
    bool isSuccess = false;
    std::optional<T> data;
    std::optional<QString> error;
    bool isEmpty = false;

    static QueryResult success(T value)
    {
        QueryResult result;
        result.isSuccess = true;
        result.isEmpty = query_result_detail::isEmptyValue(value);
        result.data = std::move(value);
        return result;
    }
    static QueryResult failure(QString text)
    {
        QueryResult result;
        result.error = std::move(text);
        return result;
    }
};
