#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class AppDatabase;
class ExternalChangeWatcher;

// While this process drives the data folder's transfers, it starts the
// downloads of rows that other processes stored and left to the driver. The
// database's change mark is read before the rows are looked at, so that a
// row another process stores at any moment after that look moves the mark
// and is found at the next poll: none falls between the driver's first look
// and its watch, whatever the driver is busy with meanwhile.
class StoredDownloadsWatch final : public QObject {
public:
    // startStored starts the downloads of the rows that wait for the driver;
    // drives says whether this process still drives the transfers.
    StoredDownloadsWatch(AppDatabase& database, std::function<QCoro::Task<void>()> startStored,
                         std::function<bool()> drives);
    ~StoredDownloadsWatch() override;

    // The watch of this process: its database, download manager and driver lock.
    static StoredDownloadsWatch& process();

    // Takes the mark, looks at the rows and watches from then on; returns
    // after that first look. Starting again takes a fresh mark.
    QCoro::Task<void> start();
    void stop();
    bool isWatching() const;

private:
    // One look at a time: a change seen during a look brings one more after it.
    static QCoro::Task<void> look(QPointer<StoredDownloadsWatch> self);
    void onChange();

    std::unique_ptr<ExternalChangeWatcher> m_changes;
    std::function<QCoro::Task<void>()> m_startStored;
    std::function<bool()> m_drives;
    bool m_looking = false;
    bool m_lookAgain = false;
};
