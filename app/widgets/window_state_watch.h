#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

// The lifecycle of the window a view is in, as the view sees it: "resumed"
// while the window is shown and not minimised, "paused" while it is
// minimised, "hidden" while it is hidden. Each change is reported once it
// has settled; losing the keyboard focus changes nothing.
class WindowStateWatch final : public QObject {
    Q_OBJECT

public:
    explicit WindowStateWatch(QWidget* view);

    // Follows the view's window from now on; call when the view is shown
    // (it may have moved to another window). The state it finds is the
    // starting point, not a change.
    void follow();
    QString state() const { return m_state; }
    static QString stateOf(const QWidget* view);

signals:
    void changed(const QString& state);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void settle();

    QPointer<QWidget> m_view;
    QPointer<QWidget> m_window;
    QString m_state;
};
