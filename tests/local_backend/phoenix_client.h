#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QWebSocket>

#include <chrono>
#include <functional>
#include <optional>

namespace yorv::test {

// A bare Phoenix vsn 1.0.0 client over QWebSocket that records every frame.
class PhoenixClient {
public:
    PhoenixClient();
    ~PhoenixClient();

    bool open(const QString& baseUrl, const QString& apiKey);
    void sendText(const QString& text);
    void sendBinary(const QByteArray& bytes);
    void push(const QString& topic, const QString& event, const QJsonObject& payload, const QString& ref,
              const QString& joinRef = {});
    // Joins `topic` and waits for the reply; returns its payload.
    QJsonObject join(const QString& topic, const QJsonObject& payload, const QString& ref);

    using Match = std::function<bool(const QJsonObject&)>;
    // Waits for the first recorded frame after `from` that matches.
    std::optional<QJsonObject> waitFor(const Match& match, int from = 0,
                                       std::chrono::milliseconds deadline = std::chrono::milliseconds(10000));
    QList<QJsonObject> matching(const Match& match) const;
    int frameCount() const { return static_cast<int>(m_frames.size()); }
    bool isOpen() const;

    static Match event(const QString& topic, const QString& event);
    static Match replyTo(const QString& ref);

private:
    QWebSocket m_socket;
    QList<QJsonObject> m_frames;
};

QJsonObject messagesJoinPayload(const QString& token, const QStringList& conversationIds);
QJsonObject avatarJoinPayload(const QString& token);

} // namespace yorv::test
