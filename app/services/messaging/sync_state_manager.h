#pragma once

#include <QCoroTask>
#include <QSet>
#include <QString>

namespace yorv::platform {
class Preferences;
}

// Marks a running synchronisation in the preferences ("sync_in_progress").
class SyncStateManager {
public:
    SyncStateManager() = delete;

    // Without preferences the process's registered store is used.
    static QCoro::Task<void> startSync(yorv::platform::Preferences* preferences = nullptr);
    static QCoro::Task<void> endSync(yorv::platform::Preferences* preferences = nullptr);

private:
    static QSet<QString>& pendingPushMessages();
};
