#pragma once

#include "screens/auth/gate_decision.h"
#include "utils/clock.h"

#include <QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

class DiskFullBanner;
class ProfileService;
class StoreSetupBanner;
class QVBoxLayout;
class YorvAuthProvider;

namespace yorv::backend {
class SupabaseClient;
}

// The root view's first screen: picks loading, sign-in, key setup, profile
// setup or home from the sign-in state and its own flags, and starts the
// per-user work of a sign-in (profile row, key check, local store) without
// waiting for it.
class AuthWrapper final : public QWidget {
    Q_OBJECT

public:
    static inline const QString kEncryptionSetupPrefix = QStringLiteral("encryption_setup_complete_");

    // Null client means the process-wide one.
    explicit AuthWrapper(YorvAuthProvider& auth, yorv::backend::SupabaseClient* client = nullptr,
                         QWidget* parent = nullptr);
    ~AuthWrapper() override;

    // The wait before the next attempt after this many failed set-ups of
    // the local store in a row: 2 s, doubling, at most 60 s.
    static std::chrono::seconds storeSetupRetryDelay(int failures);

    GateScreen currentScreen() const { return m_screen; }
    QWidget* currentPage() const { return m_page; }
    // Shown while the signed-in user's local store could not be prepared.
    StoreSetupBanner* storeSetupBanner() const { return m_storeBanner; }
    // Shown while the disk holding the data folder is full.
    DiskFullBanner* diskFullBanner() const { return m_diskFullBanner; }
    bool isStoreSetupRetryPending() const { return m_storeSetupRetry && m_storeSetupRetry->isActive(); }

    // The screens' callbacks.
    void onRegistrationComplete();
    QCoro::Task<void> onEncryptionSetupComplete();
    void onProfileSetupComplete();

signals:
    // The local store is ready for this user; the user services start now.
    void databaseInitialized(const QString& userId);
    void screenChanged(GateScreen screen);

private:
    void rebuild();
    GateInputs inputs() const;
    void showScreen(GateScreen screen);
    std::unique_ptr<QWidget> makePage(GateScreen screen);
    void switchEncryptionUserLater(const QString& userId);
    void signOutResetLater();

    QCoro::Task<void> checkEncryptionSetupStatus(QString userId);
    QCoro::Task<void> initializeDatabaseWithUser();
    QCoro::Task<void> markEncryptionSetupComplete(QString userId);
    QCoro::Task<void> resetAfterSignOut();
    // Whether that account is still the signed-in one.
    bool stillSignedInAs(const QString& userId) const;
    // A failed set-up of the local store is shown and tried again with
    // growing waits, or at once from the banner; the user services start
    // only once it succeeds. A full disk is told by the disk banner alone,
    // and the set-up runs again as soon as there is room.
    void onStoreSetupFailed(const QString& userId, const QString& failure, bool diskFull);
    void retryStoreSetup();
    void clearStoreSetupFailure();

    YorvAuthProvider& m_auth;
    QPointer<yorv::backend::SupabaseClient> m_client;
    std::shared_ptr<ProfileService> m_profileService;

    bool m_isInitialLoad = true;
    bool m_isNewRegistration = false;
    bool m_hasCompletedEncryptionSetup = false;
    bool m_isDatabaseInitialized = false;
    bool m_encryptionCheckComplete = false;
    // When the backend signed in the account whose store set-up first
    // started: an account new to this installation gets its messages from
    // then on, however long the profile and key checks take, and whatever
    // this device's clock says.
    QString m_signInUserId;
    std::optional<QDateTime> m_signedInAt;
    quint64 m_buildGeneration = 0;
    int m_storeSetupFailures = 0;
    std::unique_ptr<ClockTimer> m_storeSetupRetry;

    QVBoxLayout* m_layout;
    DiskFullBanner* m_diskFullBanner;
    StoreSetupBanner* m_storeBanner;
    QWidget* m_page = nullptr;
    GateScreen m_screen = GateScreen::InitialLoading;
    bool m_hasPage = false;
};
