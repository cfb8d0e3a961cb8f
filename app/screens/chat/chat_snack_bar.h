#pragma once

#include <QLabel>
#include <QTimer>

// A short message over the foot of the conversation page, hidden again
// after its time.
class ChatSnackBar : public QLabel {
    Q_OBJECT

public:
    explicit ChatSnackBar(QWidget* parent);

    void showMessage(const QString& text, int durationMs, bool isError = false);
    void hideCurrent();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QTimer m_timer;
};
