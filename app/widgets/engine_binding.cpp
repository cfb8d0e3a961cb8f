#include "widgets/engine_binding.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLayout>
#include <QVariant>
#include <QWidget>

#include <dlfcn.h>

namespace {

// The folder of app.so itself: the assets lie beside it.
QString libraryFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&libraryFolder), &info) && info.dli_fname)
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
    return {};
}

} // namespace

QWidget* EngineBinding::rootView()
{
    if (!qApp)
        return nullptr;
    return qobject_cast<QWidget*>(qApp->property("yorvRootView").value<QObject*>());
}

QWidget* EngineBinding::runApp(std::unique_ptr<QWidget> content)
{
    QWidget* root = rootView();
    QWidget* shown = content.get();
    if (!root) {
        content.release()->show(); // a window of its own; Qt owns top-levels until closed
        shown->setAttribute(Qt::WA_DeleteOnClose);
        return shown;
    }
    QLayout* layout = root->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* previous = item->widget())
            previous->deleteLater();
        delete item;
    }
    layout->addWidget(content.release()); // the root view owns it from here
    shown->setFocus();
    return shown;
}

void EngineBinding::endWithoutShowing()
{
    // The host shows its window after the first frame; it never appears.
    if (QWidget* root = rootView())
        root->window()->setAttribute(Qt::WA_DontShowOnScreen);
    QCoreApplication::exit(0);
}

void EngineBinding::raiseWindow()
{
    QWidget* root = rootView();
    QWidget* window = root ? root->window() : nullptr;
    if (!window)
        return;
    if (window->isMinimized())
        window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
}

QString EngineBinding::assetPath(const QString& key)
{
    QString base = qApp ? qApp->property("yorvAssetsPath").toString() : QString();
    if (base.isEmpty())
        base = libraryFolder();
    return QDir(base).filePath(key);
}
