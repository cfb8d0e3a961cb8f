#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace yorv::backend {

// One frame of the Phoenix channel protocol, vsn 1.0.0 (a JSON object).
struct PhoenixMessage {
    QString topic;
    QString event;
    QJsonObject payload;
    std::optional<QString> ref;
    std::optional<QString> joinRef;

    // {"topic","event","payload","ref","join_ref"}; ref and join_ref are
    // always present, null when unset (the server drops frames without ref).
    QByteArray encode() const;
    // Nothing for text that is not such an object (a string or number ref is
    // accepted; a missing payload reads as {}).
    static std::optional<PhoenixMessage> decode(const QByteArray& text);
};

namespace phoenix {
inline const QString kJoin = QStringLiteral("phx_join");
inline const QString kLeave = QStringLiteral("phx_leave");
inline const QString kReply = QStringLiteral("phx_reply");
inline const QString kClose = QStringLiteral("phx_close");
inline const QString kError = QStringLiteral("phx_error");
inline const QString kHeartbeat = QStringLiteral("heartbeat");
inline const QString kSocketTopic = QStringLiteral("phoenix");
inline const QString kAccessToken = QStringLiteral("access_token");
inline const QString kSystem = QStringLiteral("system");
inline const QString kBroadcast = QStringLiteral("broadcast");
inline const QString kPostgresChanges = QStringLiteral("postgres_changes");
} // namespace phoenix

} // namespace yorv::backend
