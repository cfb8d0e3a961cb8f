// The application's entry, which the engine calls once the host window and
// the engine exist and the host has registered its plugins. argv[0] names
// the library; the host's arguments follow as UTF-8 texts: the files to
// share, as a desktop entry passes them.

#include "shell/share_routing.h"
#include "shell/single_instance.h"
#include "shell/startup_sequence.h"
#include "shell/window_exit.h"
#include "utils/heap_release.h"
#include "utils/unhandled_errors.h"
#include "widgets/engine_binding.h"

#include <QStringList>

__attribute__((visibility("default"))) int main(int argc, char** argv)
{
    // Before anything runs: what nobody handles from here on is still logged.
    UnhandledErrors::install();
    mapLargeBlocksApart();
    QStringList files;
    for (int i = 1; i < argc; ++i)
        files << QString::fromUtf8(argv[i]);
    // One messenger per data folder: a later start hands its files over.
    QString failure;
    StartupFailureView::Cause cause = StartupFailureView::Cause::Other;
    switch (SingleInstance::claim(files, &failure, &cause)) {
    case SingleInstance::Claim::handedOver:
        EngineBinding::endWithoutShowing();
        return 0;
    case SingleInstance::Claim::failed:
        StartupSequence::showFailure(failure, cause);
        return 0;
    case SingleInstance::Claim::primary:
        break;
    }
    WindowExit::install();
    IncomingShares::setLaunchArguments(files);
    StartupSequence::run();
    return 0;
}
