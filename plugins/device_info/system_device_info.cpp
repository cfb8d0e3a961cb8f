/*
 * Reads the machine's name, system and processor from QSysInfo on each call.
 */
#include "plugins/device_info/system_device_info.h"

#include <QSysInfo>

namespace yorv::plugins {

platform::DeviceDetails SystemDeviceInfo::details() const
{
    // Filled by position, so the order must match DeviceDetails.
    return {QSysInfo::machineHostName(), QSysInfo::prettyProductName(), QSysInfo::productVersion(),
            QSysInfo::kernelVersion(), QSysInfo::currentCpuArchitecture()};
}

std::shared_ptr<platform::DeviceInfo> createSystemDeviceInfo()
{
    return std::make_shared<SystemDeviceInfo>();
}

} // namespace yorv::plugins
