#pragma once

#include <QCoroTask>
#include <QObject>
#include <QTimer>

#include <optional>

class AppDatabase;

// Notices commits that another process (the background handler) made to
// the database file and lets the watched queries run again, as after a
// change of this process. SQLite's data_version moves only for commits of
// other connections.
class ExternalChangeWatcher : public QObject {
    Q_OBJECT

public:
    static constexpr int kIntervalMs = 1000;

    explicit ExternalChangeWatcher(AppDatabase& database, QObject* parent = nullptr);

    // Compares from the first tick on: a commit before it goes unseen.
    void start() { m_timer.start(); }
    // Reads the version to compare with before it returns, then polls: every
    // commit of another process after this returned is seen. Where the
    // version cannot be read now, the first reading is reported as a change.
    QCoro::Task<void> startFromNow();
    void stop() { m_timer.stop(); }
    bool isActive() const { return m_timer.isActive(); }
    // One look now; what a tick of the timer does.
    void check();

signals:
    void externalChangeSeen();

private:
    AppDatabase* m_database;
    QTimer m_timer;
    std::optional<qint64> m_lastVersion;
    // No version was read when startFromNow() returned.
    bool m_reportFirstReading = false;
    bool m_checking = false;
};
