#pragma once

#include "server/guarded_tcp_server.h"

#include <QString>

namespace yorv::local {

struct ServerConfig {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 0;
    QString dataDir;
    int accessTokenLifetime = 3600;   // seconds
    int refreshReuseInterval = 10;    // seconds
    bool strictTimes = false;         // refuse zone-less time text
    // Failed password sign-ins per address and e-mail before further
    // attempts are paced; three times this per address.
    int signInFreeFailures = 10;
    int signUpsPerAddress = 30;       // sign-ups per client address in five minutes
    int maxConnections = GuardedTcpServer::kDefaultMaxConnections; // open HTTP and WebSocket connections
    int maxConnectionsPerAddress = GuardedTcpServer::kDefaultMaxConnectionsPerAddress; // of them, one address's
    qint64 maxBodyBytesInFlight = GuardedTcpServer::kDefaultMaxBodyBytesInFlight; // large bodies received at once
    qint64 maxBodyBytesPerClient = GuardedTcpServer::kDefaultMaxBodyBytesPerClient; // of it, one user's
    int maxBodySeconds = GuardedTcpServer::kDefaultMaxBodySeconds; // one body's time, from its head
    int maxRows = 1000;               // rows one table read answers at most, as a hosted project's "Max rows"
    // One SQL statement's time at most, as a hosted project's statement
    // timeout bounds it: the server has one thread.
    int statementTimeoutMs = 2000;
    // What the client appends to a user name to form its sign-in e-mail: a
    // profile may carry only the user name of its own account's e-mail.
    QString signInDomain = QStringLiteral("@yorv.chat");
    int idleSeconds = GuardedTcpServer::kDefaultIdleSeconds; // a connection with nothing to do
    QString baseUrl;                  // http://host:port, known after binding
};

} // namespace yorv::local
