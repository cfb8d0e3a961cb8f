#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

enum class AppLifecycleState { resumed, inactive, paused, hidden, detached };

QString lifecycleStateName(AppLifecycleState state);

// Reports the application's lifecycle from its window: resumed while the
// window is shown and not minimised, paused when it is minimised or hidden.
// Losing the keyboard focus changes nothing.
class AppLifecycle final : public QObject {
    Q_OBJECT

public:
    explicit AppLifecycle(QWidget* watched, QObject* parent = nullptr);

    AppLifecycleState state() const { return m_state; }

signals:
    void stateChanged(AppLifecycleState state);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    void attach();
    void update();

    QPointer<QWidget> m_watched;
    QPointer<QWidget> m_window;
    AppLifecycleState m_state = AppLifecycleState::resumed;
};
