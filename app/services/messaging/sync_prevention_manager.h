#pragma once

#include <QObject>
#include <QSet>
#include <QString>

// Tells of each account whose held-back synchronisation may run now.
class SyncReleases : public QObject {
    Q_OBJECT
signals:
    void released(const QString& userId);
};

// Holds back the synchronisation of users whose encryption keys are missing;
// the onboarding gate blocks and releases them. In memory only.
class SyncPreventionManager {
public:
    SyncPreventionManager() = delete;

    static void blockSyncForUser(const QString& userId);
    static void unblockSyncForUser(const QString& userId);
    static bool isSyncBlockedForUser(const QString& userId);

    static SyncReleases& releases();

private:
    static QSet<QString>& usersBlockedFromSync();
};
