#include "shell/window_exit.h"

#include "services/media/transfers/transfer_driver.h"
#include "shell/single_instance.h"
#include "widgets/engine_binding.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QWidget>

void WindowExit::install()
{
    if (QWidget* root = EngineBinding::rootView()) {
        QObject::connect(root, &QObject::destroyed, [] {
            if (SingleInstance* instance = SingleInstance::instance())
                instance->stopListening();
        });
    }
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] {
        SingleInstance::release();
        QCoro::waitFor(TransferDriver::giveUp());
    });
}
