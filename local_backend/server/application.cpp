/*
 * Builds the services over one store and sends each request to one of them by its path. Startup
 * runs in order of dependence: store, secret, signer, project keys, services, HTTP layer, and last
 * the listening socket. After that the guard asks about a request's body from its head alone, and
 * the HTTP layer passes whole requests to the router, which checks the API key before it calls a
 * service, except for public storage reads. Row changes made through the REST and functions
 * services come back through a callback and are published by the realtime hub.
 */
#include "server/application.h"

#include "functions/functions_service.h"
#include "realtime/realtime_hub.h"
#include "rest/rest_service.h"
#include "server/guarded_tcp_server.h"
#include "server/secret_file.h"
#include "storage/storage_service.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonObject>
#include <QWebSocket>

namespace yorv::local {

namespace {

QString s(const char* text) { return QString::fromUtf8(text); }

// Given to both the HTTP layer and the guard, which have to agree on the path for an upgrade to be
// handed over.
const QString kWebSocketPath = QStringLiteral("/realtime/v1/websocket");

HttpResponse notFound()
{
    return HttpResponse::json(404, QJsonObject{{s("message"), s("Not found")}});
}

// Matches whole path segments: for "/rest/v1", the path "/rest/v1/items" leaves "/items", while
// "/rest/v10" does not match. Without a match *rest is not touched.
bool hasPrefix(const QString& path, const QString& prefix, QString* rest)
{
    if (path == prefix) {
        *rest = QString();
        return true;
    }
    if (path.startsWith(prefix + u'/')) {
        *rest = path.mid(prefix.size());
        return true;
    }
    return false;
}

} // namespace

Application::Application(ServerConfig config, QObject* parent) : QObject(parent), m_config(std::move(config)) {}

// Defined here because the header only forward-declares several of the services, and unique_ptr
// needs the complete types to delete them.
Application::~Application() = default;

bool Application::start(QString* error)
{
    QByteArray secret;
    if (!m_store.open(m_config.dataDir, error))
        return false;
    m_store.db().setStatementTimeout(m_config.statementTimeoutMs);
    if (!loadOrCreateSecret(m_config.dataDir, &secret, error))
        return false;
    m_signer = std::make_unique<JwtSigner>(secret);
    // A fixed issue time keeps both keys stable for one data folder.
    auto projectKey = [this](const char* role) {
        return m_signer->sign(QJsonObject{{s("iss"), s("supabase")}, {s("ref"), s("local")}, {s("role"), s(role)},
                                          {s("iat"), 1700000000}, {s("exp"), 4102444800LL}});
    };
    m_anonKey = projectKey("anon");
    m_serviceKey = projectKey("service_role");
    // Made absolute so that the path handed out by serviceKeyFile() does not depend on the working
    // directory of whoever reads it.
    m_serviceKeyFile = QFileInfo(QDir(m_config.dataDir).filePath(s("service_role_key"))).absoluteFilePath();
    if (!writePrivateFile(m_serviceKeyFile, m_serviceKey + '\n', error))
        return false;
    m_requestAuth = std::make_unique<RequestAuth>(*m_signer, m_anonKey);
    m_auth = std::make_unique<AuthService>(m_store, *m_signer, m_config);
    m_realtime = std::make_unique<RealtimeHub>(m_store, *m_requestAuth);
    // The callback looks up m_realtime when a change happens, so the hub has to exist before this
    // service handles a request. RestService also keeps references to m_store and m_config, which
    // therefore have to outlive it.
    m_rest = std::make_unique<RestService>(m_store, m_config, [this](const RowChange& change) { onRowChange(change); });
    m_storage = std::make_unique<StorageService>(m_store);
    m_functions =
        std::make_unique<FunctionsService>(m_store, m_config, [this](const RowChange& change) { onRowChange(change); });

    // The three arguments are the handler for ordinary requests, the one path that may upgrade,
    // and the check run before an upgrade. An empty result from the check lets the upgrade go on.
    m_server = std::make_unique<BackendServer>(
        [this](const HttpRequest& request) { return route(request); }, kWebSocketPath,
        [this](const HttpRequest& request) -> std::optional<HttpResponse> {
            // The realtime server's own refusal texts.
            if (const auto refusal = m_requestAuth->checkApiKey(request)) {
                // The key may come in the query or in a header, since browsers cannot set their
                // own headers on a WebSocket. It counts as missing only when both are empty; a key
                // that is present but refused gets the signature text.
                const bool missing = request.queryValue(s("apikey")).isEmpty() && request.header("apikey").isEmpty();
                return HttpResponse::json(401, QJsonObject{{s("error"), missing ? s("API key is missing")
                                                                                : s("Failed to validate JWT signature")}});
            }
            return std::nullopt;
        });
    connect(m_server.get(), &QAbstractHttpServer::newWebSocketConnection, this, &Application::acceptWebSockets);
    const QHostAddress address(m_config.host);
    if (address.isNull()) {
        *error = s("invalid --host address");
        return false;
    }
    auto tcp = std::make_unique<GuardedTcpServer>();
    // All limits and the body check are set before listen(), so that they hold from the first
    // connection on.
    tcp->setMaxConnections(m_config.maxConnections);
    tcp->setMaxConnectionsPerAddress(m_config.maxConnectionsPerAddress);
    tcp->setMaxBodyBytesInFlight(m_config.maxBodyBytesInFlight);
    tcp->setMaxBodyBytesPerClient(m_config.maxBodyBytesPerClient);
    tcp->setMaxBodySeconds(m_config.maxBodySeconds);
    tcp->setIdleSeconds(m_config.idleSeconds);
    tcp->setWebSocketPath(kWebSocketPath);
    tcp->setBodyAdmission([this](const HttpRequest& headOnly) { return admitBody(headOnly); });
    if (!tcp->listen(address, m_config.port)) {
        *error = s("cannot listen on the given address and port");
        return false;
    }
    // Read back from the socket because a configured port of 0 lets the system choose one.
    const quint16 port = tcp->serverPort();
    GuardedTcpServer* guarded = tcp.get();
    // bind() expects a server that is already listening. release() empties tcp, so the raw pointer
    // taken above is what followHttpLayer() is called through.
    m_server->bind(tcp.release());
    guarded->followHttpLayer();
    if (port == 0) {
        *error = s("cannot listen on the given address and port");
        return false;
    }
    const QString hostText = address.protocol() == QAbstractSocket::IPv6Protocol
                                 ? u'[' + address.toString() + u']'
                                 : address.toString();
    m_config.baseUrl = QStringLiteral("http://%1:%2").arg(hostText).arg(port);
    return true;
}

void Application::onRowChange(const RowChange& change)
{
    m_realtime->publish(change);
}

void Application::acceptWebSockets()
{
    // One signal may stand for several waiting sockets, so the queue is emptied each time.
    // Ownership of each socket moves to the hub.
    while (m_server->hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = m_server->nextPendingWebSocketConnection();
        if (socket)
            m_realtime->addConnection(std::move(socket));
    }
}

// A body is let in only when the request's key checks out, and its token
// where the service reads one. Every service refuses a bad key or token
// before it looks at the body, so the head alone gets the answer the whole
// request would. A body let in is counted for the user its token names, or
// for the service key.
GuardedTcpServer::Admission Application::admitBody(const HttpRequest& headOnly)
{
    if (auto refusal = m_requestAuth->checkApiKey(headOnly))
        return {std::move(refusal), {}};
    QString rest;
    // The auth server reads no token where it reads a body (sign-up,
    // sign-in, refresh): such a body is nobody's, and small.
    if (hasPrefix(headOnly.path, s("/auth/v1"), &rest))
        return {};
    const Caller caller = m_requestAuth->caller(headOnly);
    // Routing the head alone yields the service's own status and wording for a bad token, so no
    // second version of that answer is kept here.
    if (caller.kind == Caller::Kind::Expired || caller.kind == Caller::Kind::Invalid)
        return {route(headOnly), {}};
    // A caller that is neither a user nor the service gets an empty user id and false, so its body
    // is counted for no user.
    return {std::nullopt, caller.isUser() ? caller.userId : QString(), caller.isService()};
}

HttpResponse Application::route(const HttpRequest& request)
{
    QString rest;
    // Answered before the key check because a browser's preflight request does not carry the key.
    if (request.method == "OPTIONS")
        return HttpResponse::empty(204);
    if (hasPrefix(request.path, s("/auth/v1"), &rest)) {
        if (const auto refusal = m_requestAuth->checkApiKey(request))
            return *refusal;
        return m_auth->handle(request, rest);
    }
    // An exact match: other paths under /realtime/v1 fall through to the 404. Valid WebSocket
    // upgrades do not come this way, as the HTTP layer takes them before it calls the handler.
    if (request.path == s("/realtime/v1/api/broadcast")) {
        if (const auto refusal = m_requestAuth->checkApiKey(request))
            return *refusal;
        return m_realtime->broadcastApi(request, m_requestAuth->caller(request));
    }
    if (hasPrefix(request.path, s("/storage/v1"), &rest)) {
        // A public read needs no key, but the caller is still worked out and passed on below.
        if (!StorageService::isPublicRead(request, rest)) {
            if (const auto refusal = m_requestAuth->checkApiKey(request))
                return *refusal;
        }
        return m_storage->handle(request, rest, m_requestAuth->caller(request));
    }
    if (hasPrefix(request.path, s("/functions/v1"), &rest)) {
        if (const auto refusal = m_requestAuth->checkApiKey(request))
            return *refusal;
        return m_functions->handle(request, rest, m_requestAuth->caller(request));
    }
    if (hasPrefix(request.path, s("/rest/v1"), &rest)) {
        if (const auto refusal = m_requestAuth->checkApiKey(request))
            return *refusal;
        return m_rest->handle(request, rest, m_requestAuth->caller(request));
    }
    // Unknown paths get the same 404 with or without a key.
    return notFound();
}

} // namespace yorv::local
