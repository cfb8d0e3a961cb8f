#pragma once

#include <QFrame>

#include <chrono>

class QLabel;
class QPushButton;

// Says that the signed-in user's local store could not be prepared, when the
// next attempt comes, and offers to try again at once.
class StoreSetupBanner final : public QFrame {
    Q_OBJECT

public:
    explicit StoreSetupBanner(QWidget* parent = nullptr);

    // The failure and the wait before the next attempt.
    void showFailure(const QString& failure, std::chrono::seconds nextAttemptIn);
    // An attempt is on its way.
    void showTrying();
    QString text() const;

signals:
    void retryRequested();

private:
    void setText(const QString& text);

    QLabel* m_text;
    QPushButton* m_retry;
};
