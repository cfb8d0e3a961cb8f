#pragma once

#include "auth/auth_service.h"
#include "auth/jwt.h"
#include "server/backend_server.h"
#include "server/guarded_tcp_server.h"
#include "server/request_auth.h"
#include "server/server_config.h"
#include "store/row_change.h"
#include "store/store.h"

#include <QObject>

#include <memory>

namespace yorv::local {

class RealtimeHub;
class RestService;
class StorageService;
class FunctionsService;

// Wires the services over one store and serves them on one port.
class Application : public QObject {
    Q_OBJECT
public:
    explicit Application(ServerConfig config, QObject* parent = nullptr);
    ~Application() override;

    // Opens the store and binds; false with *error on failure.
    bool start(QString* error);
    QString url() const { return m_config.baseUrl; }
    QByteArray anonKey() const { return m_anonKey; }
    // The file holding the service role key, readable by the owner only:
    // the key is for server-side programs, never printed, logged or answered.
    QString serviceKeyFile() const { return m_serviceKeyFile; }

private:
    HttpResponse route(const HttpRequest& request);
    GuardedTcpServer::Admission admitBody(const HttpRequest& headOnly);
    void acceptWebSockets();
    void onRowChange(const RowChange& change);

    ServerConfig m_config;
    Store m_store;
    std::unique_ptr<JwtSigner> m_signer;
    std::unique_ptr<RequestAuth> m_requestAuth;
    std::unique_ptr<AuthService> m_auth;
    std::unique_ptr<RestService> m_rest;
    std::unique_ptr<RealtimeHub> m_realtime;
    std::unique_ptr<StorageService> m_storage;
    std::unique_ptr<FunctionsService> m_functions;
    std::unique_ptr<BackendServer> m_server;
    QByteArray m_anonKey;
    QByteArray m_serviceKey;
    QString m_serviceKeyFile;
};

} // namespace yorv::local
