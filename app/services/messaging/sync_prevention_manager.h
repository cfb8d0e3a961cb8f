#pragma once

#include <QSet>
#include <QString>

// Holds back the synchronisation of users whose encryption keys are missing;
// the onboarding gate blocks and releases them. In memory only.
class SyncPreventionManager {
public:
    SyncPreventionManager() = delete;

    static void blockSyncForUser(const QString& userId);
    static void unblockSyncForUser(const QString& userId);
    static bool isSyncBlockedForUser(const QString& userId);

private:
    static QSet<QString>& usersBlockedFromSync();
};
