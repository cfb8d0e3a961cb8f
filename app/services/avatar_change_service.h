#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class AvatarRefreshNotifier;

namespace yorv::backend {
class RealtimeChannel;
class SupabaseClient;
}

// Tells a user's contacts the moment the user's picture changes, and hears
// of theirs: each user listens on the private channel "avatar_updates_" +
// own id for "avatar_updated" and "avatar_removed" with {"user_id",
// "timestamp"}; a sender posts to each contact's channel without joining it.
class AvatarChangeService final : public QObject {
    Q_OBJECT

public:
    static inline const QString kTopicPrefix = QStringLiteral("avatar_updates_");
    static inline const QString kUpdated = QStringLiteral("avatar_updated");
    static inline const QString kRemoved = QStringLiteral("avatar_removed");

    static std::shared_ptr<AvatarChangeService> instance();

    // Keeps the notifier and subscribes the signed-in user's channel; an
    // earlier channel of another user is left first.
    QCoro::Task<void> initialize(AvatarRefreshNotifier* notifier);
    QCoro::Task<void> broadcastAvatarUpdate(QString userId);
    QCoro::Task<void> broadcastAvatarRemoval(QString userId);

    // A received broadcast (the realtime message, or its payload): refreshes
    // the named user's picture when the sender may speak for that user.
    void handleBroadcast(const QString& event, const QJsonObject& message);
    std::shared_ptr<yorv::backend::RealtimeChannel> channel() const { return m_channel; }

    // Tests point the service at their own client; null means the
    // process-wide one.
    void setClient(yorv::backend::SupabaseClient* client);

signals:
    // A refresh that a broadcast started has finished.
    void refreshed(const QString& userId);

private:
    yorv::backend::SupabaseClient* client() const;
    QCoro::Task<void> broadcast(QString userId, QString event);
    QCoro::Task<void> refreshFromBroadcast(QString userId, bool own);
    // The user shares a conversation with the signed-in user.
    QCoro::Task<bool> isContact(QString userId);

    QPointer<yorv::backend::SupabaseClient> m_client;
    bool m_explicitClient = false;
    QPointer<AvatarRefreshNotifier> m_notifier;
    std::shared_ptr<yorv::backend::RealtimeChannel> m_channel;
    QString m_channelUserId;
};
