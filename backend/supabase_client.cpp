#include "backend/supabase_client.h"

#include "backend/core/client_context.h"

#include <stdexcept>

namespace yorv::backend {

namespace {

std::unique_ptr<SupabaseClient>& processInstance()
{
    static std::unique_ptr<SupabaseClient> instance;
    return instance;
}

} // namespace

SupabaseClient::SupabaseClient(SupabaseOptions options, QObject* parent)
    : QObject(parent), m_context(std::make_shared<detail::ClientContext>(std::move(options)))
{
    m_auth = std::make_unique<AuthClient>(m_context);
    m_realtime = std::make_unique<RealtimeClient>(m_context);
    RealtimeClient* realtime = m_realtime.get();
    QObject::connect(m_auth.get(), &AuthClient::signedIn, realtime,
                     [realtime](const Session& session) { realtime->setAccessToken(session.accessToken); });
    QObject::connect(m_auth.get(), &AuthClient::tokenRefreshed, realtime,
                     [realtime](const Session& session) { realtime->setAccessToken(session.accessToken); });
    QObject::connect(m_auth.get(), &AuthClient::signedOut, realtime,
                     [realtime] { realtime->setAccessToken(QString()); });
}

SupabaseClient::~SupabaseClient()
{
    // Channels go before the socket, auth last: calls in flight see a null auth.
    m_realtime.reset();
    m_auth.reset();
}

QCoro::Task<SupabaseClient*> SupabaseClient::initialize(SupabaseOptions options)
{
    processInstance() = std::make_unique<SupabaseClient>(std::move(options));
    QPointer<SupabaseClient> client = processInstance().get();
    (void)co_await client->auth().restoreSession();
    co_return client.data();
}

SupabaseClient& SupabaseClient::instance()
{
    if (!processInstance())
        throw std::logic_error("SupabaseClient::initialize() has not run");
    return *processInstance();
}

bool SupabaseClient::isInitialized()
{
    return static_cast<bool>(processInstance());
}

void SupabaseClient::shutdown()
{
    processInstance().reset();
}

QueryBuilder SupabaseClient::from(QString table) const
{
    return QueryBuilder(m_context, std::move(table));
}

std::shared_ptr<RealtimeChannel> SupabaseClient::channel(QString name)
{
    return m_realtime->channel(std::move(name));
}

StorageClient SupabaseClient::storage() const
{
    return StorageClient(m_context);
}

FunctionsClient SupabaseClient::functions() const
{
    return FunctionsClient(m_context);
}

const SupabaseOptions& SupabaseClient::options() const
{
    return m_context->options;
}

QUrl SupabaseClient::url() const
{
    return m_context->options.url;
}

QString SupabaseClient::anonKey() const
{
    return m_context->options.anonKey;
}

} // namespace yorv::backend
