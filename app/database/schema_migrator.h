#pragma once

#include <QSet>
#include <QString>

#include <functional>

class DatabaseSession;

// Brings a file to the current schema: creation of a new file, or the upgrade
// steps from its stored user_version. Creation is one transaction with the
// version write; each upgrade step is one transaction that also writes the
// version it reaches, and every added column is guarded by PRAGMA table_info,
// so an interrupted upgrade runs again to completion.
class SchemaMigrator {
public:
    explicit SchemaMigrator(DatabaseSession& session) : m_session(session) {}

    // The PRAGMAs of a freshly opened connection, in order.
    void applyPragmas();
    // The level of syncing: the store's own (NORMAL: a commit is not synced
    // by itself), or a durable commit's (FULL: the journal is synced before
    // the commit returns).
    static QString synchronousPragma(bool durable);
    void migrate(int targetVersion);

    int userVersion();
    void setUserVersion(int version);

private:
    void migrateVersion(int targetVersion);
    void ensureDisplayOrderIndex();
    void create();
    void upgrade(int from, int to);
    void insertDefaultSettings();
    void createPerformanceIndexes();
    void runStep(int reachedVersion, const std::function<void()>& statements);

    QSet<QString> columnsOf(const QString& table);
    bool hasIndex(const QString& name);
    void exec(const QString& sql);
    // ALTER TABLE <table> ADD COLUMN <definition>, unless the column exists.
    // Returns whether it was added.
    bool addColumn(const QString& table, const QString& definition);
    void createIndexOnce(const QString& name, const QString& sql);

    DatabaseSession& m_session;
};
