#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace yorv::platform {

// Keeps the screen from blanking or locking while the user does something
// that must not be cut short by it (recording a voice note). Where the
// desktop offers no such service the hold does nothing.
class WakeLock {
public:
    static constexpr const char* kServiceName = "wake_lock";

    // Keeps the screen on from its making until it is destroyed.
    class Hold {
    public:
        virtual ~Hold() = default;
    };

    // Called, on the thread that asked, when the desktop refuses or has no
    // such service; the hold then does nothing.
    using Refused = std::function<void(const QString& why)>;

    virtual ~WakeLock() = default;
    virtual std::unique_ptr<Hold> keepScreenOn(const QString& reason, Refused refused) = 0;
};

} // namespace yorv::platform
