#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <memory>

class QLocalServer;
class QLocalSocket;
class QWidget;
class UiHistory;

// Lets an outside test drive the window the way a user does: find controls
// by their accessible name or label, click, type, press keys, read texts
// and list rows, and save the window to PNG; and read back what the program
// showed and played since it started. Listens only when the
// environment names a local socket in YORV_UI_DRIVER, reachable by this
// user alone; one JSON object a line each way.
class UiAutomationServer final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kEnvironmentKey = "YORV_UI_DRIVER";

    // Starts the server when the environment asks for it; else nothing.
    static void startIfRequested();

    explicit UiAutomationServer(const QString& socketName, QObject* parent = nullptr);
    ~UiAutomationServer() override;

    bool isListening() const;
    // One command, as the socket would carry it.
    QJsonObject handle(const QJsonObject& command);

private:
    void acceptConnections();
    void readCommands(QLocalSocket* socket);

    std::unique_ptr<QLocalServer> m_server;
    std::unique_ptr<UiHistory> m_history;
};
