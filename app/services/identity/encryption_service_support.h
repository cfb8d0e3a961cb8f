#pragma once

// Small helpers shared by the two halves of EncryptionService (ciphers and
// keys); internal to those files.

#include "backend/rest/query_builder.h"
#include "backend/rest/rest_response.h"
#include "backend/supabase_client.h"
#include "services/identity/supabase_query_service.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <chrono>
#include <exception>
#include <stdexcept>

namespace encryption_support {

using RestFn = SupabaseQueryService::QueryFn<yorv::backend::RestResponse>;

[[noreturn]] inline void fail(const QString& text) { throw std::runtime_error(text.toStdString()); }

inline QString what(const std::exception& error) { return QString::fromUtf8(error.what()); }

inline QCoro::Task<yorv::backend::Result<yorv::backend::RestResponse>> runQuery(QString label, RestFn fn,
                                                                       std::chrono::milliseconds timeout)
{
    co_return co_await SupabaseQueryService::query<yorv::backend::RestResponse>(label, std::move(fn), 3, timeout);
}

// The read of a user's active key row, the one every reader of peers' and
// own published keys takes: the highest "key_version" with "is_active",
// at most one row, with the given columns.
inline yorv::backend::QueryBuilder activeKeyRowQuery(const QString& userId, const QString& columns)
{
    yorv::backend::QueryBuilder query = yorv::backend::SupabaseClient::instance().from(QStringLiteral("user_public_keys"));
    query.select(columns)
        .eq(QStringLiteral("user_id"), userId)
        .eq(QStringLiteral("is_active"), true)
        .order(QStringLiteral("key_version"), yorv::backend::SortOrder::Descending)
        .limit(1);
    return query;
}

// "key_version" of a key row; 1 when the row has none.
inline int versionOf(const QJsonObject& row)
{
    const QJsonValue value = row.value(QStringLiteral("key_version"));
    return value.isDouble() ? value.toInt() : 1;
}

} // namespace encryption_support
