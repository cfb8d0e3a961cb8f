#pragma once

#include <QCoroTask>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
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
// A broadcast makes us read that user's profile; the picture is fetched
// again only when its address changed, and broadcasts about one user within
// a quiet period count once, so a contact repeating them costs a profile
// read every few seconds at most.
class AvatarChangeService final : public QObject {
    Q_OBJECT

public:
    static inline const QString kTopicPrefix = QStringLiteral("avatar_updates_");
    static inline const QString kUpdated = QStringLiteral("avatar_updated");
    static inline const QString kRemoved = QStringLiteral("avatar_removed");
    static constexpr std::chrono::milliseconds kQuietPeriod{3000};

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
    // A refresh of the user is running or waits for the end of its quiet
    // period.
    bool hasPendingRefresh(const QString& userId) const;

    // Tests point the service at their own client; null means the
    // process-wide one.
    void setClient(yorv::backend::SupabaseClient* client);

signals:
    // A refresh that a broadcast started has finished.
    void refreshed(const QString& userId);

private:
    // One user's refreshes: at most one runs, and one more follows at the
    // end of the quiet period when a broadcast came after the running one
    // had begun reading the profile.
    struct UserRefresh {
        QElapsedTimer started;  // the last refresh's start
        bool running = false;
        bool reading = false;   // the running refresh's profile read has begun
        bool again = false;     // a broadcast that refresh may not have seen
        bool scheduled = false; // the next one waits for the quiet period
    };

    yorv::backend::SupabaseClient* client() const;
    QCoro::Task<void> broadcast(QString userId, QString event);
    void requestRefresh(const QString& userId);
    void startRefresh(const QString& userId);
    void scheduleRefresh(const QString& userId);
    void forgetQuietRefreshes();
    QCoro::Task<void> refreshFromBroadcast(QString userId, bool own);
    // The user shares a conversation with the signed-in user.
    QCoro::Task<bool> isContact(QString userId);

    QPointer<yorv::backend::SupabaseClient> m_client;
    bool m_explicitClient = false;
    QPointer<AvatarRefreshNotifier> m_notifier;
    std::shared_ptr<yorv::backend::RealtimeChannel> m_channel;
    QString m_channelUserId;
    QHash<QString, UserRefresh> m_refreshes;
};
