#pragma once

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

    void start() { m_timer.start(); }
    void stop() { m_timer.stop(); }
    // One look now; what a tick of the timer does.
    void check();

signals:
    void externalChangeSeen();

private:
    AppDatabase* m_database;
    QTimer m_timer;
    std::optional<qint64> m_lastVersion;
    bool m_checking = false;
};
