#pragma once

#include "platform/transfer_queue.h"

#include <QList>
#include <QString>

#include <optional>

struct sqlite3;

namespace yorv::plugins {

// One stored task with its delivery mark: a final state counts as reported
// once its status callback has finished.
struct StoredTransfer {
    platform::TransferRecord record;
    bool reported = false;
};

// The transfer queue's own SQLite file: one row per task id, the task as JSON
// beside its state, retries left and last answer. Statements are prepared
// with bound values only. Throws PlatformError when the file cannot be used
// or written (Kind::DiskFull for a full disk: SQLite rolls the change back,
// what was stored stays).
class TransferTaskStore {
public:
    explicit TransferTaskStore(QString filePath);
    ~TransferTaskStore();
    TransferTaskStore(const TransferTaskStore&) = delete;
    TransferTaskStore& operator=(const TransferTaskStore&) = delete;

    void put(const platform::TransferRecord& record, bool reported);
    void setState(const QString& taskId, platform::TransferState state, int retriesLeft, int httpStatus,
                  const QString& reason);
    void markReported(const QString& taskId);
    std::optional<StoredTransfer> find(const QString& taskId) const;
    QList<StoredTransfer> all() const;
    // Drops reported final tasks that ended more than maxAgeDays ago.
    void prune(int maxAgeDays);

    static QString taskToJson(const platform::TransferTask& task);
    static std::optional<platform::TransferTask> taskFromJson(const QString& json);

private:
    void exec(const char* sql);

    QString m_filePath;
    sqlite3* m_db = nullptr;
};

} // namespace yorv::plugins
