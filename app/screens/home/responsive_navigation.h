#pragma once

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <memory>

#include <QDialog>

// One secondary screen opened by ResponsiveNavigation: a dialog or a page.
// finished() carries what the screen returned when it closed.
class ResponsiveRoute : public QObject {
    Q_OBJECT
public:
    ResponsiveRoute(QWidget* screen, QDialog* dialog, QObject* parent);

    QWidget* screen() const { return m_screen; }
    // Null when the screen is a page.
    QDialog* dialog() const { return m_dialog; }
    bool isDialog() const { return m_isDialog; }
    bool isFinished() const { return m_finished; }
    void finish(const QVariant& result);

signals:
    void finished(const QVariant& result);

private:
    QPointer<QWidget> m_screen;
    QPointer<QDialog> m_dialog;
    bool m_isDialog;
    bool m_finished = false;
};

// Opens secondary screens (settings, new conversation, profile editing):
// beside the two panes as a modal dialog limited to
// ResponsiveHelper::getDialogConstraints, otherwise as a page on the
// navigator of the context.
class ResponsiveNavigation {
public:
    ResponsiveNavigation() = delete;

    // The route lives until the screen closes; connect to finished().
    static ResponsiveRoute* pushResponsive(QWidget* context, std::unique_ptr<QWidget> screen);
    // Closes the dialog or page holding the view; false when none does.
    static bool close(const QWidget* screenOrChild, const QVariant& result = {});
    // Closes every dialog opened here and every page above the first one.
    static void closeAllAboveFirst(const QWidget* context);
    // The open route holding the view, or null.
    static ResponsiveRoute* routeOf(const QWidget* screenOrChild);
};
