#pragma once

#include "services/avatars/avatar_refresh_notifier.h"
#include "services/avatars/avatar_sync_service.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <memory>

class AvatarService;

// Keeps the avatar cache in step with the backend: recent senders every 24
// hours and when the conversation list opens, particular users on demand, a
// start-up sync that compares profile times with caching times, and forced
// refreshes. Each refresh ends with a new refresh mark for the user, once
// the shell has handed over the notifier.
class AvatarSync final : public QObject, public AvatarSyncService {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kPeriod{86400};

    // The process's one sync, installed as the engine's avatar sync too.
    static std::shared_ptr<AvatarSync> instance();

    void setRefreshNotifier(AvatarRefreshNotifier* notifier) { m_notifier = notifier; }
    bool hasRefreshNotifier() const { return !m_notifier.isNull(); }

    // The signed-in user's avatar steps: the refresh marks handed over, the
    // start-up sync and the change listener started (neither awaited).
    static void startUserServices();

    // Restarts the 24-hour timer; syncs nothing now.
    void startPeriodicSync();
    bool isPeriodicSyncRunning() const { return m_periodicTimer.isActive(); }
    QCoro::Task<void> syncAvatarsNow();
    QCoro::Task<void> syncAvatarsForUsers(QStringList userIds) override;
    QCoro::Task<void> performSmartStartupSync();
    // Drops the cached copy and fetches the profile's picture again.
    QCoro::Task<void> refreshUserAvatar(QString userId);
    // Reads the profile and brings the copy in step only when its address
    // changed (or the picture went): true when something changed, and then
    // the user's pictures on screen are drawn again. A failed read changes
    // nothing.
    QCoro::Task<bool> refreshChangedAvatar(QString userId);
    // Keeps the file; only the shown pictures are drawn again.
    QCoro::Task<void> refreshUserAvatarUI(QString userId);

private:
    AvatarSync();
    QCoro::Task<void> performAvatarSync();
    QCoro::Task<bool> startupSyncOne(QJsonObject profile);
    void triggerProviderRefresh(const QString& userId);
    void showReplaced(const QStringList& userIds);
    // Only that user's decoded pictures; everybody else's stay on screen.
    static void clearImageCache(const QString& userId);

    std::shared_ptr<AvatarService> m_avatarService;
    QTimer m_periodicTimer;
    QPointer<AvatarRefreshNotifier> m_notifier;
};
