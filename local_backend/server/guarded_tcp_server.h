#pragma once

#include <QTcpServer>

namespace yorv::local {

// Refuses a request whose declared body is larger than any service accepts
// before the HTTP layer buffers it, and answers "Expect: 100-continue".
class GuardedTcpServer : public QTcpServer {
    Q_OBJECT
public:
    explicit GuardedTcpServer(QObject* parent = nullptr) : QTcpServer(parent) {}

    // The largest upload (a 100 MiB video plus its tag) and some headroom.
    static constexpr qint64 kMaxBodyBytes = 110LL * 1024 * 1024;
    static constexpr qint64 kMaxHeaderBytes = 64 * 1024;

protected:
    void incomingConnection(qintptr descriptor) override;
};

} // namespace yorv::local
