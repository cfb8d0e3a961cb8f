#include "shell/window_exit.h"

#include "services/media/transfers/transfer_driver.h"
#include "services/messaging/ack_batching_service.h"
#include "shell/single_instance.h"
#include "widgets/engine_binding.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QWidget>

namespace {

// How long the end waits for the last acknowledgements.
constexpr std::chrono::seconds kLastAcknowledgementsWait(3);

} // namespace

void WindowExit::install()
{
    if (QWidget* root = EngineBinding::rootView()) {
        QObject::connect(root, &QObject::destroyed, [] {
            if (SingleInstance* instance = SingleInstance::instance())
                instance->stopListening();
        });
    }
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] {
        // Acknowledgements still waiting for their batch go out now, while
        // the folder is this process's; what does not leave in time stays
        // owed in the retry queue for the next start.
        QCoro::waitFor(AckBatchingService::flushEveryPending(kLastAcknowledgementsWait));
        SingleInstance::release();
        QCoro::waitFor(TransferDriver::giveUp());
    });
}
