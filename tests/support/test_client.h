#pragma once

#include "backend/supabase_client.h"
#include "tests/support/wait.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

namespace yorv::test {

// Starts the process-wide backend client for a test: refreshes are not
// retried, so a refused token fails at once. Header-only: only tests that
// link the backend client include it.
inline void initializeTestClient(const QString& url, const QString& anonKey,
                                 std::shared_ptr<yorv::backend::SessionStore> sessionStore = nullptr,
                                 std::optional<std::chrono::milliseconds> requestTimeout = std::chrono::milliseconds(5000))
{
    yorv::backend::SupabaseOptions options;
    options.url = QUrl(url);
    options.anonKey = anonKey;
    if (requestTimeout)
        options.requestTimeout = *requestTimeout;
    options.refreshRetryDelays = {};
    if (sessionStore)
        options.sessionStore = std::move(sessionStore);
    runTask(yorv::backend::SupabaseClient::initialize(options));
}

} // namespace yorv::test
