#pragma once

#include <QString>

#include <functional>

namespace yorv::platform {

// Where every layer tells of a write that found no room on the disk, and of
// a write that succeeded: the application's disk space monitor listens (it
// shows the banner, looks for room and tells who must write again). Safe
// from any thread; the listeners are called on the reporting thread. Nothing
// happens while no one listens.
class DiskSpaceNotices {
public:
    DiskSpaceNotices() = delete;

    struct Listener {
        // A write failed for want of room; the failure's text.
        std::function<void(const QString& failure)> full;
        // A real write (a replaced file put in place, a store transaction
        // that changed rows) succeeded.
        std::function<void()> written;
    };

    // Listens until stopListening with the id returned.
    static int listen(Listener listener);
    static void stopListening(int id);

    static void reportFull(const QString& failure);
    // Cheap while no listener waits for a write (see setWaitingForWrite).
    static void reportWritten();
    // Whether some listener wants to hear of writes that succeed now: after
    // room came back, until one confirms it.
    static void setWaitingForWrite(int id, bool waiting);
};

} // namespace yorv::platform
