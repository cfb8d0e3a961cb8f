#pragma once

#include <QLabel>
#include <QString>
#include <QTimer>

#include <functional>

class QToolButton;

// One message of a snack bar: its text, its look, how long it stays and,
// when it has one, the action at its end (its tap also hides the bar).
struct SnackNotice {
    enum class Tone { Plain, Success, Error };

    QString text;
    Tone tone = Tone::Plain;
    int durationMs = 4000;
    QString actionText;
    std::function<void()> action;
};

// A short message over the foot of the conversation page, hidden again
// after its time.
class ChatSnackBar : public QLabel {
    Q_OBJECT

public:
    explicit ChatSnackBar(QWidget* parent);

    void showNotice(const SnackNotice& notice);
    void showMessage(const QString& text, int durationMs, bool isError = false);
    void hideCurrent();
    // The action's button, hidden while the message has none.
    QToolButton* actionButton() const { return m_actionButton; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();
    void runAction();

    QTimer m_timer;
    QToolButton* m_actionButton = nullptr;
    std::function<void()> m_action;
};
