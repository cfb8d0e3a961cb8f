// yorv messenger on Linux: the same steps as the Win32 host. Standard output
// and error are the parent's; there is no COM to start. Started with
// "--push-wake <data>" it serves one wake-up message without a window.

#include "engine/headless_run.h"
#include "engine/yorv_engine.h"
#include "host/linux/entry_arguments.h"
#include "host/linux/host_window.h"
#include "host/native_plugins.h"
#include "platform/file_privacy.h"

#include <QApplication>
#include <QCoreApplication>

namespace {

constexpr const char* kPushWakeOption = "--push-wake";

int runPushWake(int argc, char** argv, std::vector<std::string> arguments)
{
    QCoreApplication application(argc, argv);
    yorv::engine::EngineProject project("data");
    project.setEntrypoint("yorvBackgroundPushMain");
    project.setEntrypointArguments(std::move(arguments));
    return yorv::engine::RunHeadlessEntry(project, [](yorv::engine::Engine& engine) {
        yorv::host::RegisterNativePlugins(engine);
    });
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything, the window's or a wake-up's, creates a file.
    yorv::platform::FilePrivacy::keepNewFilesPrivate();
    // Before Qt takes its own options out of argv.
    std::vector<std::string> arguments = yorv::host::CollectEntryArguments(argc, argv);
    if (!arguments.empty() && arguments.front() == kPushWakeOption)
        return runPushWake(argc, argv, std::move(arguments));

    QApplication application(argc, argv);
    // The window's destruction ends the loop, as on Windows.
    QApplication::setQuitOnLastWindowClosed(false);

    yorv::engine::EngineProject project("data");
    project.setEntrypointArguments(std::move(arguments));

    yorv::host::HostWindow window(project);
    if (!window.Open("yorv messenger", {10, 10}, {1280, 720}))
        return 1;
    window.SetPostQuitOnDestroy(true);

    return QApplication::exec();
}
