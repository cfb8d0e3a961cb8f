#pragma once

#include "platform/volume_control.h"

#include <memory>

namespace yorv::plugins {

// The desktop's mixer belongs to the user: the program neither reads nor
// sets the system volume, and each answer says so.
class DesktopVolumeControl final : public platform::VolumeControl {
public:
    platform::VolumeAnswer volume() const override;
    platform::VolumeAnswer setVolume(double level) override;
};

std::shared_ptr<platform::VolumeControl> createSystemVolumeControl();

} // namespace yorv::plugins
