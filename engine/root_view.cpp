/*
 * Publishes the view to the application code through a property of the application object, which
 * must therefore exist before the view and outlive it.
 */
#include "engine/root_view.h"

#include <QCoreApplication>
#include <QVBoxLayout>
#include <QVariant>

namespace yorv::engine {

RootView::RootView()
{
    setObjectName(QStringLiteral("yorv_root_view"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    qApp->setProperty("yorvRootView", QVariant::fromValue<QObject*>(this));
}

RootView::~RootView()
{
    // A newer root view may have taken the property over; its entry stays.
    if (qApp->property("yorvRootView").value<QObject*>() == this)
        qApp->setProperty("yorvRootView", QVariant());
}

} // namespace yorv::engine
