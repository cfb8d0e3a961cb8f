/*
 * Opens a secondary screen as a modal dialog or as a page on the navigator and gives the caller a
 * route that reports the result. Open routes are listed in one process-wide registry, which lets
 * close find the route from a widget inside the screen. A route finishes when its dialog finishes
 * or its page is popped, and it leaves the registry before the finished signal goes out. Closing
 * through this code skips the requestLeave question, while the user's own ways out ask it.
 */
#include "screens/home/responsive_navigation.h"

#include "screens/home/home_widgets.h"
#include "screens/home/leave_guard.h"
#include "screens/home/page_navigator.h"
#include "screens/home/responsive_helper.h"

#include <QDialog>
#include <QList>
#include <QVBoxLayout>

namespace {

constexpr int kDialogMargin = 48;

QList<QPointer<ResponsiveRoute>>& openRoutes()
{
    static QList<QPointer<ResponsiveRoute>> routes;
    return routes;
}

// Also sweeps out entries whose route was destroyed without finishing.
void forget(ResponsiveRoute* route)
{
    openRoutes().removeIf([route](const QPointer<ResponsiveRoute>& r) { return !r || r == route; });
}

// Takes the screen's wish, raised to 420 x 520, then applies the limit and the room in the window.
// In a 700 x 600 window with a limit of 500 x 700, a wish of 800 x 600 becomes 500 x 600 and then
// 500 x 552.
QSize dialogSize(const QWidget* window, QWidget* screen, const ResponsiveHelper::DialogConstraints& limits)
{
    QSize size = screen->sizeHint().expandedTo(QSize(420, 520));
    if (limits.maximum)
        size = size.boundedTo(*limits.maximum);
    const QSize room = window->size() - QSize(kDialogMargin, kDialogMargin);
    // A window smaller than the margin gives a negative room and is ignored; otherwise the room
    // counts as at least 320 x 320, even if the dialog then reaches past the window.
    if (room.isValid())
        size = size.boundedTo(room.expandedTo(QSize(320, 320)));
    return size;
}

// Escape, the close button and a click on the close action ask the screen
// first; closing on purpose (done) does not.
class GuardedDialog final : public QDialog {
public:
    using QDialog::QDialog;
    void setScreen(QWidget* screen) { m_screen = screen; }
    // QDialog sends Escape and the window's close button through here, while done goes past it. If
    // the screen says no, the dialog stays open.
    void reject() override
    {
        if (mayLeave(m_screen))
            QDialog::reject();
    }

private:
    QPointer<QWidget> m_screen;
};

ResponsiveRoute* openDialog(QWidget* context, std::unique_ptr<QWidget> screen)
{
    QWidget* window = context->window();
    auto* dialog = new GuardedDialog(window);
    dialog->setScreen(screen.get());
    dialog->setObjectName(QStringLiteral("responsive_dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    dialog->setWindowTitle(screen->windowTitle());
    dialog->setAccessibleName(screen->windowTitle());
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget* raw = screen.release();
    layout->addWidget(raw);

    const auto limits = ResponsiveHelper::getDialogConstraints(context);
    dialog->setMinimumSize(limits.minimum);
    if (limits.maximum)
        dialog->setMaximumSize(*limits.maximum);
    dialog->resize(dialogSize(window, raw, limits));

    // Owned by the dialog, so it goes when the closed dialog is deleted.
    auto* route = new ResponsiveRoute(raw, dialog, dialog);
    if (auto* bar = raw->findChild<AppBar*>()) {
        bar->setLeading(HomeIcon::Close, QStringLiteral("Close"));
        QObject::connect(bar, &AppBar::leadingClicked, dialog, &QDialog::reject);
    }
    // The signal carries just an int, so close leaves the result in a property. After a reject the
    // property is unset and the result is an invalid QVariant.
    QObject::connect(dialog, &QDialog::finished, route, [route] { route->finish(route->property("yorvResult")); });
    // Returns at once, so the caller gets the route in time to connect to its finished signal.
    dialog->open();
    return route;
}

ResponsiveRoute* openPage(PageNavigator* navigator, std::unique_ptr<QWidget> screen)
{
    QWidget* raw = screen.get();
    // The page owns the route. As the page is deleted later than popped is sent, the route can
    // still pass on the result.
    auto* route = new ResponsiveRoute(raw, nullptr, raw);
    QObject::connect(navigator, &PageNavigator::popped, route, [route](QWidget* page, const QVariant& result) {
        // The navigator reports pages of other routes too, so the page has to be compared.
        if (page == route->screen())
            route->finish(result);
    });
    navigator->push(std::move(screen));
    return route;
}

} // namespace

ResponsiveRoute::ResponsiveRoute(QWidget* screen, QDialog* dialog, QObject* parent)
    : QObject(parent), m_screen(screen), m_dialog(dialog), m_isDialog(dialog != nullptr)
{
    openRoutes().append(this);
}

void ResponsiveRoute::finish(const QVariant& result)
{
    if (m_finished)
        return;
    // Set before the signal, so a slot that leads back here does not make the route finish twice.
    m_finished = true;
    forget(this);
    emit finished(result);
}

ResponsiveRoute* ResponsiveNavigation::pushResponsive(QWidget* context, std::unique_ptr<QWidget> screen)
{
    PageNavigator* navigator = PageNavigator::of(context);
    // Without a navigator around the context a narrow window gets a dialog as well.
    if (ResponsiveHelper::shouldShowDesktopLayout(context) || !navigator)
        return openDialog(context, std::move(screen));
    return openPage(navigator, std::move(screen));
}

ResponsiveRoute* ResponsiveNavigation::routeOf(const QWidget* screenOrChild)
{
    for (const QPointer<ResponsiveRoute>& route : std::as_const(openRoutes())) {
        if (!route || route->isFinished() || !route->screen())
            continue;
        const QWidget* screen = route->screen();
        // isAncestorOf stops at window borders, so a widget in a nested dialog does not match the
        // screen beneath it.
        if (screen == screenOrChild || screen->isAncestorOf(screenOrChild))
            return route;
    }
    return nullptr;
}

bool ResponsiveNavigation::close(const QWidget* screenOrChild, const QVariant& result)
{
    ResponsiveRoute* route = routeOf(screenOrChild);
    if (!route)
        return false;
    if (QDialog* dialog = route->dialog()) {
        // Has to come before done, which sends finished, and the handler reads the property then.
        route->setProperty("yorvResult", result);
        dialog->done(QDialog::Accepted);
        return true;
    }
    if (PageNavigator* navigator = PageNavigator::of(route->screen()))
        return navigator->popPage(route->screen(), result);
    return false;
}

void ResponsiveNavigation::closeAllAboveFirst(const QWidget* context)
{
    // A copy, because a dialog that is done finishes its route and so removes it from the registry
    // during the loop.
    const QList<QPointer<ResponsiveRoute>> routes = openRoutes();
    for (qsizetype i = routes.size() - 1; i >= 0; --i) {
        const QPointer<ResponsiveRoute>& route = routes.at(i);
        // Goes from the newest dialog to the oldest, in whichever window they are. Page routes
        // have no dialog and are left to popToFirst.
        if (route && route->dialog())
            route->dialog()->done(QDialog::Rejected);
    }
    if (PageNavigator* navigator = context ? PageNavigator::of(context) : nullptr)
        navigator->popToFirst();
}
