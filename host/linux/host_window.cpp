#include "host/linux/host_window.h"

#include "host/native_plugins.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QIcon>
#include <QVariant>

namespace yorv::host {

namespace {

// The program's icon: the logo among the assets the engine serves.
void setProgramIcon(QWidget* window)
{
    const QString assets = QCoreApplication::instance()->property("yorvAssetsPath").toString();
    const QString logo = QDir(assets).filePath(QStringLiteral("assets/yorvblack512.png"));
    if (window && !assets.isEmpty() && QFileInfo::exists(logo))
        window->setWindowIcon(QIcon(logo));
}

} // namespace

HostWindow::HostWindow(engine::EngineProject project)
    : m_project(std::move(project))
{
}

HostWindow::~HostWindow()
{
    m_controller.reset();
}

bool HostWindow::OnOpen()
{
    if (!DesktopWindow::OnOpen())
        return false;
    const QRect frame = ClientRect();
    m_controller.reset();
    m_controller = std::make_unique<engine::ViewController>(frame.width(), frame.height(), m_project);
    engine::Engine* engine = m_controller->engine();
    if (!engine || !m_controller->view())
        return false;
    RegisterNativePlugins(*engine);
    setProgramIcon(window());
    AttachContent(static_cast<QWidget*>(m_controller->view()->nativeWindow()));
    // Hidden until the engine has drawn, so no empty window flashes up.
    engine->setNextFrameCallback([this] { MakeVisible(); });
    engine->forceRedraw();
    return true;
}

bool HostWindow::HandleEvent(QEvent* event)
{
    // The engine's own fan-out sends the same event to this window again.
    if (event->type() == QEvent::ApplicationFontChange && m_controller && m_controller->engine()
        && !m_reloadingFonts) {
        m_reloadingFonts = true;
        m_controller->engine()->reloadSystemFonts();
        m_reloadingFonts = false;
    }
    return DesktopWindow::HandleEvent(event);
}

void HostWindow::OnTeardown()
{
    m_controller.reset();
}

} // namespace yorv::host
