#pragma once

#include <QString>

#include <optional>

namespace yorv::platform {

// What a volume call did: the level (0 to 1) it read or set, or why it
// could do nothing here.
struct VolumeAnswer {
    std::optional<double> level;
    QString unavailable;

    bool ok() const { return level.has_value(); }
};

// The system's output volume.
class VolumeControl {
public:
    static constexpr const char* kServiceName = "volume_control";
    virtual ~VolumeControl() = default;

    virtual VolumeAnswer volume() const = 0;
    virtual VolumeAnswer setVolume(double level) = 0;
};

} // namespace yorv::platform
