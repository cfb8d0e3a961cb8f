#pragma once

#include "backend/auth/auth_client.h"
#include "backend/auth/session_store.h"
#include "backend/functions/functions_client.h"
#include "backend/realtime/realtime_channel.h"
#include "backend/realtime/realtime_client.h"
#include "backend/rest/query_builder.h"
#include "backend/storage/storage_bucket.h"
#include "backend/supabase_options.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <memory>

namespace yorv::backend {

namespace detail {
struct ClientContext;
}

// The client of the hosted backend: auth, tables, realtime, storage and
// functions over one base URL and key. Use on the interface thread.
//
// The process has one instance (initialize()/instance()); tests and
// background contexts may construct their own.
class SupabaseClient : public QObject {
    Q_OBJECT

public:
    explicit SupabaseClient(SupabaseOptions options, QObject* parent = nullptr);
    ~SupabaseClient() override;

    // Creates the process-wide instance and restores its stored session.
    // Replaces an earlier instance.
    static QCoro::Task<SupabaseClient*> initialize(SupabaseOptions options);
    // The process-wide instance; throws std::logic_error before initialize().
    static SupabaseClient& instance();
    static bool isInitialized();
    // Ends the process-wide instance (tests, shutdown).
    static void shutdown();

    AuthClient& auth() { return *m_auth; }
    QueryBuilder from(QString table) const;
    RealtimeClient& realtime() { return *m_realtime; }
    // Shorthand for realtime().channel(name).
    std::shared_ptr<RealtimeChannel> channel(QString name);
    StorageClient storage() const;
    FunctionsClient functions() const;

    const SupabaseOptions& options() const;
    QUrl url() const;
    QString anonKey() const;

private:
    std::shared_ptr<detail::ClientContext> m_context;
    std::unique_ptr<AuthClient> m_auth;
    std::unique_ptr<RealtimeClient> m_realtime;
};

} // namespace yorv::backend
