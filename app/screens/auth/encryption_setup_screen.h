#pragma once

#include <QCoroTask>
#include <QWidget>

#include <chrono>
#include <functional>

class BusySpinner;
class FadeScaleEffect;
class IconBadge;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QVariantAnimation;
class YorvAuthProvider;

// Where the key generation stands. The screen never enters Validating.
enum class KeyGenerationState { Idle, Generating, Validating, Success, Failed };

// The user-facing text for a failed generation, chosen by what its message
// mentions.
QString keyGenerationErrorMessage(const QString& failure);

// Makes and publishes the signed-in user's key pair when the user asks for
// it. Failures are retried automatically three times with growing pauses,
// then by hand; "Continue" hands control back to the gate.
class EncryptionSetupScreen final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kAutomaticRetries = 3;

    EncryptionSetupScreen(std::function<void()> onComplete, YorvAuthProvider& auth, QWidget* parent = nullptr);
    ~EncryptionSetupScreen() override;

    KeyGenerationState state() const { return m_state; }
    QString errorMessage() const { return m_errorMessage; }
    int retryCount() const { return m_retryCount; }
    bool isRetryPending() const;
    bool introFinished() const;
    QString statusTitle() const;
    QString statusText() const;
    // What the bottom button shows; empty while it shows the spinner.
    QString buttonText() const;
    bool isButtonEnabled() const;

    // The bottom button's action in the current state.
    void pressButton();
    QCoro::Task<void> generateKeys();
    void retryManually();

    // The automatic retry waits (count + 1) × this; 2 s unless a test says.
    static void setRetryPauseUnitForTesting(std::chrono::milliseconds unit);

signals:
    void stateChanged(KeyGenerationState state);

protected:
    void changeEvent(QEvent* event) override;

private:
    QWidget* buildBody();
    QWidget* buildStatusCard();
    QWidget* buildFeatures();
    void startIntro();
    void setState(KeyGenerationState state);
    void refresh();
    void refreshButton();
    void onRetryTimer();

    std::function<void()> m_onComplete;
    YorvAuthProvider& m_auth;
    KeyGenerationState m_state = KeyGenerationState::Idle;
    QString m_errorMessage;
    int m_retryCount = 0;
    QTimer* m_retryTimer;

    QWidget* m_body = nullptr;
    FadeScaleEffect* m_effect = nullptr;
    QVariantAnimation* m_fadeAnimation = nullptr;
    QVariantAnimation* m_scaleAnimation = nullptr;
    QVariantAnimation* m_progressAnimation = nullptr;

    QFrame* m_card = nullptr;
    IconBadge* m_symbol = nullptr;
    BusySpinner* m_symbolSpinner = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_text = nullptr;
    QProgressBar* m_progress = nullptr;
    QFrame* m_errorBox = nullptr;
    QLabel* m_errorText = nullptr;
    QPushButton* m_button = nullptr;
    BusySpinner* m_buttonSpinner = nullptr;
};
