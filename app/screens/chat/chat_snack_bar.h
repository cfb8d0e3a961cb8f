#pragma once

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

class MessageItemView;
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
// after its time. It stands a margin above the composer and the other
// controls at the foot, and the message list it is told of keeps its newest
// rows clear of it while it shows.
class ChatSnackBar : public QLabel {
    Q_OBJECT

public:
    explicit ChatSnackBar(QWidget* parent);

    void showNotice(const SnackNotice& notice);
    void showMessage(const QString& text, int durationMs, bool isError = false);
    void hideCurrent();
    // The action's button, hidden while the message has none.
    QToolButton* actionButton() const { return m_actionButton; }
    // The list under the bar: room at its foot while the bar shows.
    void keepClearOf(MessageItemView* list);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();
    void runAction();
    void keepListClear();

    QTimer m_timer;
    QToolButton* m_actionButton = nullptr;
    std::function<void()> m_action;
    QPointer<MessageItemView> m_list;
};
