#pragma once

#include <QCoroTask>
#include <QString>

// Moves tokens that older builds kept in plain preferences into secure
// storage, once; the legacy keys and backup file go after a verified write.
class TokenMigration {
public:
    TokenMigration() = delete;

    static inline const QString kCompleteFlag = QStringLiteral("token_migration_to_secure_storage_complete");

    // Never fails; a failed write leaves everything for the next start.
    static QCoro::Task<void> migrateIfNeeded();
};
