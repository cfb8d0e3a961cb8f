#pragma once

#include "screens/auth/gate_decision.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <memory>

class ProfileService;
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

    GateScreen currentScreen() const { return m_screen; }
    QWidget* currentPage() const { return m_page; }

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

    YorvAuthProvider& m_auth;
    QPointer<yorv::backend::SupabaseClient> m_client;
    std::shared_ptr<ProfileService> m_profileService;

    bool m_isInitialLoad = true;
    bool m_isNewRegistration = false;
    bool m_hasCompletedEncryptionSetup = false;
    bool m_isDatabaseInitialized = false;
    bool m_encryptionCheckComplete = false;
    quint64 m_buildGeneration = 0;

    QVBoxLayout* m_layout;
    QWidget* m_page = nullptr;
    GateScreen m_screen = GateScreen::InitialLoading;
    bool m_hasPage = false;
};
