#pragma once

#include "screens/auth/login_validation.h"
#include "yorv_login/models/auth_user.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class PasswordStrengthMeter;
class ProfileService;
class QFrame;
class QLabel;
class ThemedLogo;
class QLineEdit;
class QAction;
class QProgressBar;
class QPushButton;
class QTimer;
class YorvAuthProvider;

namespace yorv::backend {
class SupabaseClient;
}

// Sign-in and account creation by user name and password. Errors of the
// sign-in state show in a banner under the button for 5 s after its last
// redraw.
class CustomLoginScreen final : public QWidget {
    Q_OBJECT

public:
    // The human check before an account is made: true passed, false backed
    // out, none dismissed. A plain function: coroutines capture nothing.
    using HumanVerification = QCoro::Task<std::optional<bool>> (*)(QWidget* parent);

    // Null client means the process-wide one.
    CustomLoginScreen(std::function<void()> onRegistrationComplete, YorvAuthProvider& auth,
                      yorv::backend::SupabaseClient* client = nullptr, QWidget* parent = nullptr);
    ~CustomLoginScreen() override;

    void setHumanVerification(HumanVerification verification) { m_verification = verification; }

    bool isLogin() const { return m_isLogin; }
    PasswordStrength passwordStrength() const { return m_passwordStrength; }
    PasswordStrengthMeter* strengthMeter() const { return m_strengthMeter; }
    // The logo sits centred on the card's top edge.
    QWidget* logo() const;
    QWidget* card() const { return m_card; }
    QString usernameMessage() const;
    QString passwordMessage() const;
    // The banner's text; empty while it is hidden.
    QString bannerText() const;

    // The submit button's work, returned so callers can await it.
    QCoro::Task<void> submitForm();
    void toggleMode();

signals:
    void submitFinished();

protected:
    void changeEvent(QEvent* event) override;

private:
    void refreshColours();
    QWidget* buildCard();
    void onPasswordChanged(const QString& text);
    void onFieldChanged();
    void refreshFromAuthState();
    void refreshModeTexts();
    void refreshStrengthMeter();
    bool validateForm();
    void startErrorTimer();
    void onErrorTimer();

    static QCoro::Task<bool> saveTokensSecurely(AuthUser user, yorv::backend::SupabaseClient* client,
                                                QString logTag);
    static QCoro::Task<void> finishRegistration(YorvAuthProvider* auth, yorv::backend::SupabaseClient* client,
                                                std::shared_ptr<ProfileService> profileService);

    std::function<void()> m_onRegistrationComplete;
    YorvAuthProvider& m_auth;
    QPointer<yorv::backend::SupabaseClient> m_client;
    std::shared_ptr<ProfileService> m_profileService;
    HumanVerification m_verification;

    bool m_isLogin = true;
    bool m_hasAttemptedSubmit = false;
    PasswordStrength m_passwordStrength = PasswordStrength::None;

    ThemedLogo* m_logo = nullptr;
    QWidget* m_card = nullptr;
    QLabel* m_title = nullptr;
    QLineEdit* m_username = nullptr;
    QLineEdit* m_password = nullptr;
    QAction* m_usernameIcon = nullptr;
    QAction* m_passwordIcon = nullptr;
    QLabel* m_usernameMessage = nullptr;
    QLabel* m_passwordMessage = nullptr;
    PasswordStrengthMeter* m_strengthMeter = nullptr;
    QPushButton* m_submit = nullptr;
    QProgressBar* m_submitProgress = nullptr;
    QFrame* m_banner = nullptr;
    QLabel* m_bannerText = nullptr;
    QPushButton* m_modeSwitch = nullptr;
    QTimer* m_errorTimer = nullptr;
};
