#pragma once

#include "platform/device_info.h"

#include <memory>

namespace yorv::plugins {

// The machine as Qt's system information reads it.
class SystemDeviceInfo final : public platform::DeviceInfo {
public:
    platform::DeviceDetails details() const override;
};

std::shared_ptr<platform::DeviceInfo> createSystemDeviceInfo();

} // namespace yorv::plugins
