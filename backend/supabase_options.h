#pragma once

#include "backend/log_hook.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

namespace yorv::backend {

class SessionStore;

struct SupabaseOptions {
    // Project base, e.g. https://<ref>.supabase.co or http://127.0.0.1:<port>.
    QUrl url;
    QString anonKey;

    // Every HTTP call gives up after this long without progress ("timeout").
    std::chrono::milliseconds requestTimeout{30000};
    // Realtime: how long to wait for a join or leave reply.
    std::chrono::milliseconds realtimeReplyTimeout{10000};
    // Realtime: heartbeat period; a reply still missing at the next tick
    // counts the socket as dead.
    std::chrono::milliseconds heartbeatInterval{25000};
    // Realtime: waits before reconnect attempts; the last one repeats.
    QList<std::chrono::milliseconds> reconnectDelays{std::chrono::milliseconds(1000),
                                                     std::chrono::milliseconds(2000),
                                                     std::chrono::milliseconds(5000),
                                                     std::chrono::milliseconds(10000)};
    // Refresh: waits between attempts after a network or 5xx failure.
    QList<std::chrono::milliseconds> refreshRetryDelays{std::chrono::milliseconds(200),
                                                        std::chrono::milliseconds(400),
                                                        std::chrono::milliseconds(800)};

    // Where the session is kept between runs; null means in memory only.
    std::shared_ptr<SessionStore> sessionStore;
    LogHook logHook;
};

} // namespace yorv::backend
