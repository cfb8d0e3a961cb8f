/*
 * Answers each volume read and each volume change with the same refusal: no level, only a sentence
 * saying that the system volume is not controlled here on a desktop.
 */
#include "plugins/volume_control/desktop_volume_control.h"

namespace yorv::plugins {

namespace {

platform::VolumeAnswer notHere()
{
    return {std::nullopt, QStringLiteral("The system volume is not controlled from this program on a desktop")};
}

} // namespace

platform::VolumeAnswer DesktopVolumeControl::volume() const
{
    return notHere();
}

platform::VolumeAnswer DesktopVolumeControl::setVolume(double level)
{
    Q_UNUSED(level);
    return notHere();
}

std::shared_ptr<platform::VolumeControl> createSystemVolumeControl()
{
    return std::make_shared<DesktopVolumeControl>();
}

} // namespace yorv::plugins
