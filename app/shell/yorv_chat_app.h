#pragma once

#include "platform/connectivity.h"
#include "shell/app_lifecycle.h"
#include "yorv_login/models/auth_user.h"

#include <QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>

class AsyncMutex;
class AuthWrapper;
class ExternalChangeWatcher;
class MessageService;
class NotificationRouting;
class NotificationService;
class ShareRouting;
class StatusRetryQueueService;
class YorvAuthProvider;

// The root view: holds the sign-in gate as its home and starts and stops the
// signed-in user's services (status retry queue, message service,
// notifications, avatars). It also watches the lifecycle, the connectivity
// and incoming shares, and keeps the session current across pauses.
class YorvChatApp final : public QWidget {
    Q_OBJECT

public:
    static constexpr qint64 kFullResumeSyncAfterMs = 10000;
    static constexpr int kReconnectDelayMs = 1000;
    // A start of the user services that failed is tried again after this,
    // doubling each time up to the maximum.
    static constexpr int kServiceRetryFirstMs = 2000;
    static constexpr int kServiceRetryMaxMs = 60000;

    explicit YorvChatApp(YorvAuthProvider& auth, QWidget* parent = nullptr);
    ~YorvChatApp() override;

    AuthWrapper* home() const { return m_home; }
    MessageService* messageService() const { return m_messageService.get(); }
    std::shared_ptr<MessageService> messageServiceHandle() const { return m_messageService; }
    NotificationRouting* notificationRouting() const { return m_notificationRouting; }
    ShareRouting* shareRouting() const { return m_shareRouting; }
    bool isResumed() const;
    AppLifecycleState lifecycleState() const;
    bool isSignedIn() const;
    bool isOffline() const { return m_isOffline; }
    bool isReconnecting() const { return m_isReconnecting; }
    bool isReconnectPending() const { return m_reconnectTimer.isActive(); }
    std::optional<int> savedTokenVersion() const { return m_savedTokenVersion; }
    std::optional<QDateTime> backgroundedAt() const { return m_backgroundedAt; }

    // The lifecycle observer; also called by the window watcher.
    void didChangeAppLifecycleState(AppLifecycleState state);
    void onConnectivityChanged(const QList<yorv::platform::Connectivity::Kind>& kinds);

    // Steps of the start after the first frame and of a resume, public so
    // that each can be run and checked on its own.
    QCoro::Task<void> initServices();
    QCoro::Task<void> initUserServices();
    QCoro::Task<void> storeCurrentUserForBackground(std::optional<AuthUser> user);
    QCoro::Task<void> checkTokenVersionAndSync();
    QCoro::Task<void> onAppResumed();
    QCoro::Task<void> recoverSessionIfNeeded();
    QCoro::Task<void> runReconnect();
    // Once the disk has room again: the screens read the store anew, and
    // what could not be stored meanwhile is fetched by a synchronisation.
    QCoro::Task<void> catchUpAfterRoomReturned();

signals:
    // Each run of the work behind these has ended.
    void servicesStarted();
    void servicesStopped();
    void resumeHandled();
    void reconnectHandled();
    void roomCatchUpHandled();

private:
    void initConnectivityMonitoring();
    void initShareIntentHandling();
    void onAuthChanged();
    void onDatabaseInitialized(const QString& userId);
    // Starts initUserServices without waiting for it.
    void launchUserServices();
    void retryUserServicesLater();
    void retryUserServices();
    QCoro::Task<void> handleUserChange(std::optional<AuthUser> user);
    QCoro::Task<void> disposeUserServices();
    QCoro::Task<void> clearNotificationsOfAccount();
    // Whether the account signed in when the work began (its epoch) has
    // changed since, or the view has gone: the work then ends quietly.
    static bool accountEnded(const QPointer<YorvChatApp>& self, quint64 epoch);
    QCoro::Task<void> startMessageService(std::shared_ptr<MessageService> service, quint64 epoch);
    QCoro::Task<void> syncAfterStart(std::shared_ptr<MessageService> service, quint64 epoch);
    // The start's synchronisation of an account whose keys did not exist
    // yet waits for them; it runs once they do.
    void onSyncReleased(const QString& userId);
    QCoro::Task<void> runDeferredSync(std::shared_ptr<MessageService> service, quint64 epoch);
    QCoro::Task<void> runFullResumeSync(std::shared_ptr<MessageService> service, quint64 epoch);
    QCoro::Task<void> reconcileOnResume(std::shared_ptr<MessageService> service, quint64 epoch);
    QCoro::Task<bool> storeSessionTokens(QString userId);
    QCoro::Task<void> clearTokensAfterSignOut();
    void savePausedTokenVersion();
    QCoro::Task<void> adoptRecoveredSession();

    YorvAuthProvider& m_auth;
    AuthWrapper* m_home = nullptr;
    AppLifecycle* m_lifecycle = nullptr;
    NotificationRouting* m_notificationRouting = nullptr;
    ShareRouting* m_shareRouting = nullptr;
    ExternalChangeWatcher* m_externalChanges = nullptr;
    std::shared_ptr<yorv::platform::Connectivity> m_connectivity;

    std::shared_ptr<MessageService> m_messageService;
    std::shared_ptr<NotificationService> m_notificationService;
    std::shared_ptr<StatusRetryQueueService> m_retryQueueService;
    std::optional<int> m_savedTokenVersion;
    bool m_isOffline = false;
    bool m_isReconnecting = false;
    QTimer m_reconnectTimer;
    QTimer m_startRetryTimer;
    int m_startRetries = 0;
    // Whether m_messageService's start completed.
    bool m_messageServiceStarted = false;
    std::optional<QDateTime> m_backgroundedAt;

    std::optional<QString> m_lastUserId;
    // Moves on at every change of the signed-in account.
    quint64 m_accountEpoch = 0;
    // User changes are handled one after another, so that a sign-out's
    // disposal never lands on the services of the sign-in after it.
    std::shared_ptr<AsyncMutex> m_userChanges;
    QString m_databaseReadyFor;
    // The account epoch whose services are being started.
    std::optional<quint64> m_startingFor;
    // The account epoch whose start deferred its synchronisation.
    std::optional<quint64> m_syncDeferredFor;
};
