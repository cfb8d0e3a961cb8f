#pragma once

#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>

class ClockTimer;
class QLabel;
class QPushButton;

// The window of a start that waits for the keychain: it answers but is
// locked, or refused, so the vault's master key cannot be read. It asks the
// user to unlock it, looks again by itself after 2, 4, 8 … seconds (at most
// a minute apart, counting down) or at once with "Try again", and the start
// goes on, without a restart, once the keychain answers.
class KeychainWaitView final : public QWidget {
    Q_OBJECT

public:
    explicit KeychainWaitView(const QString& details, QWidget* parent = nullptr);
    ~KeychainWaitView() override;

    static QString title();
    static QString advice();
    // The last failure, as the keychain gave it.
    QString details() const;
    // What the status line says now.
    QString status() const;

    // Another look found it still locked: shown, and the next look planned.
    void stillLocked(const QString& details);
    // A look is under way.
    void showLooking();

signals:
    // Time to look again (the planned wait ran out, or "Try again").
    void lookAgain();

private:
    void plan();
    void refreshStatus();

    QLabel* m_details = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_retry = nullptr;
    int m_failures = 1;
    std::unique_ptr<ClockTimer> m_next;
    std::unique_ptr<ClockTimer> m_tick;
    std::chrono::milliseconds m_left{0};
};
