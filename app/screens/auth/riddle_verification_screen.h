#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QRandomGenerator>
#include <QWidget>

#include <optional>

class QAction;
class QFrame;
class QLabel;
class ThemedLogo;
class QLineEdit;
class QPushButton;
class QTimer;
class BusySpinner;

// Carries the verification's end to its awaiting opener, which owns it, so
// the result arrives even when the screen goes away first.
class VerificationOutcome final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    // 1 passed, 0 backed out, -1 dismissed.
    void finished(int result);
};

// The human check before an account is created: a six-character code drawn
// distorted, typed back by the user. Everything stays on this device.
class RiddleVerificationScreen final : public QWidget {
    Q_OBJECT
    // For tests that drive the running program; not exposed to assistive
    // technology, which gets only the picture's neutral description.
    Q_PROPERTY(QString currentCodeForTesting READ currentCodeForTesting NOTIFY codeChanged)

public:
    // Leaves out I, O, 0 and 1, which are easily mistaken.
    static inline const QString kAlphabet = QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
    static constexpr int kCodeLength = 6;

    explicit RiddleVerificationScreen(QWidget* parent = nullptr);
    ~RiddleVerificationScreen() override;

    // Shows a screen over the parent's whole area and awaits it: true when
    // the code was typed right, false after the back arrow, none when it was
    // dismissed otherwise (Escape, or the parent went away).
    static QCoro::Task<std::optional<bool>> open(QWidget* parent);

    static QString makeCode(QRandomGenerator& random);

    void generateCaptcha();
    // The check of the typed text, from the button or Enter.
    void verifyCaptcha();
    // The back arrow.
    void goBack();

    QString errorMessage() const { return m_errorMessage; }
    bool isVerifying() const { return m_isVerifying; }
    // Tests read the code they are to type; nothing else shows it as text.
    QString currentCodeForTesting() const { return m_captchaCode; }

signals:
    void codeChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* buildTopBar();
    QWidget* buildCard();
    void finishVerification();
    void clearErrorLater();
    void refreshState();
    void refreshIcons();
    void closeWith(int result);
    void coverSiblings();
    void uncoverSiblings();

    QPointer<VerificationOutcome> m_outcome;
    // What lies under the screen, kept out of reach of the keyboard.
    QList<QPointer<QWidget>> m_covered;
    QRandomGenerator m_random;
    QString m_captchaCode;
    QString m_errorMessage;
    QString m_pendingAnswer;
    bool m_isVerifying = false;
    bool m_closed = false;

    ThemedLogo* m_logo = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_newCode = nullptr;
    QAction* m_fieldIcon = nullptr;
    QWidget* m_picture = nullptr;
    QLineEdit* m_input = nullptr;
    QPushButton* m_verify = nullptr;
    BusySpinner* m_verifySpinner = nullptr;
    QFrame* m_errorBox = nullptr;
    QLabel* m_errorText = nullptr;
    QTimer* m_checkTimer = nullptr;
    QTimer* m_errorTimer = nullptr;
};
