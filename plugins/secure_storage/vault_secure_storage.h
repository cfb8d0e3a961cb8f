#pragma once

#include "platform/file_stamp.h"
#include "platform/secure_storage.h"
#include "plugins/async_lock.h"
#include "plugins/secure_storage/master_key_source.h"
#include "plugins/secure_storage/vault_changes.h"

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QSemaphore>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace yorv::plugins {

// Secure storage as one vault file: every entry in one JSON map, encrypted
// with AES-256-GCM under a 32-byte master key that lives elsewhere (the
// keychain). Each change is written whole or not at all (the checked
// platform::FileReplacement) under a lock that the kernel holds
// (platform::FileLock), so other processes of the application see either
// the old or the new vault, a holder that dies leaves no lock behind, and a
// write that fails (a full disk) leaves the vault as it was and fails the
// change with its PlatformError (Kind::DiskFull for a full disk).
//
// Reads use the entries last read or written while the file is the same
// one (its header names each version); the file is read and decrypted again
// only after another process replaced it. Reads see the changes of this
// instance still on their way, and go on while a write is on a worker (no
// other process writes the vault meanwhile: the write holds its lock).
// Changes made in one turn of the event loop share one write (changes
// written "soon", within kSoon); each is applied, under the lock, to the
// vault as it is on disk then, so another process's writes stay. A change
// costs the event loop its own size: the entries are copied, changed,
// sealed and written on the worker.
class VaultSecureStorage final : public platform::SecureStorage {
public:
    VaultSecureStorage(QString filePath, std::shared_ptr<MasterKeySource> keySource);
    ~VaultSecureStorage() override;

    // How long a change written "soon" waits for others to share its write:
    // kSoon, and no less than kSoonPerWriteTime times as long as the last
    // write took, so that writing a vault of thousands of entries again and
    // again takes a bounded share of the time, however large it grows.
    static constexpr std::chrono::milliseconds kSoon{250};
    static constexpr int kSoonPerWriteTime = 20;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> writeAll(QMap<QString, QString> entries) override;
    QCoro::Task<void> writeAllSoon(QMap<QString, QString> entries) override;
    QCoro::Task<void> remove(QString key) override;
    QCoro::Task<void> removeAll(QStringList keys) override;
    QCoro::Task<QMap<QString, QString>> readAll() override;
    // A range of the sorted entries: found, and removed, without going over
    // the others.
    QCoro::Task<QMap<QString, QString>> readWithPrefix(QString prefix) override;
    QCoro::Task<void> removeWithPrefix(QString prefix) override;

    // The entries, with the changes made, as the compact JSON object the
    // vault holds sealed.
    static QByteArray compactJson(const QMap<QString, QString>& entries, const VaultChanges& changes = {});

    QString filePath() const { return m_filePath; }
    // How many times the vault file was written, and read and decrypted (tests).
    int saveCount() const { return m_saves; }
    int loadCount() const { return m_loads; }

    // Test hook: the next save stops after this many bytes and is abandoned,
    // as a crash in the middle of a write would leave it.
    void interruptNextSaveForTesting(qint64 afterBytes) { m_interruptAfter = afterBytes; }
    // Test hooks: the next save's worker waits for the gate before it
    // writes; whether a save is on a worker now.
    void gateNextSaveForTesting(std::shared_ptr<QSemaphore> gate) { m_saveGate = std::move(gate); }
    bool isSavingForTesting() const { return bool(m_savingResume); }

private:
    using Entries = QMap<QString, QString>;
    // The changes made in one turn, written together; done once written or
    // failed. One change of a batch waits for its time and writes it: the
    // one that asked for the soonest write. The others wait for that write,
    // so a burst of changes keeps one timer, not one each.
    struct Batch {
        bool done = false;
        std::exception_ptr failure;
        std::chrono::steady_clock::time_point due = std::chrono::steady_clock::time_point::max();
        std::vector<std::coroutine_handle<>> waiting;
        // Done: the changes waiting for the write go on, from the event loop.
        void finish();
        struct Written {
            Batch& batch;
            bool await_ready() const noexcept { return batch.done; }
            void await_suspend(std::coroutine_handle<> handle) { batch.waiting.push_back(handle); }
            void await_resume() const noexcept {}
        };
        Written written() { return Written{*this}; }
    };

    QCoro::Task<QByteArray> masterKey();
    // The vault's entries now: those kept while the file is the version they
    // came from, else read from the file.
    const Entries& current(const QByteArray& key);
    // Brings what reads see up to the file, unless a write of this instance
    // is on its way (the file is then this instance's own).
    QCoro::Task<void> readyToRead();
    // What this instance reads of a key, and of a range of keys: the entries
    // kept with the changes on their way over them.
    std::optional<QString> seen(const QString& key) const;
    Entries seenWithPrefix(const QString& prefix) const;
    // Reads the file; entries only when its version is not the one kept.
    Entries load(const QByteArray& key, QByteArray* version);
    void save(const QByteArray& key, const Entries& entries);
    // The entries kept with the changes made written, on a worker thread;
    // once written, the entries kept take the changes.
    QCoro::Task<void> saveOffThread(QByteArray key, VaultChanges changes);
    struct SaveOutcome {
        QByteArray data;
        bool whole = false;
        std::chrono::nanoseconds took{0};
        std::exception_ptr failure;
    };
    // Waits for the worker's write; resumed from the event loop, or by the
    // destructor of a vault closed meanwhile, once the write ended.
    struct SaveDone {
        VaultSecureStorage* vault;
        SaveOutcome outcome;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle);
        SaveOutcome await_resume() { return std::move(outcome); }
    };
    // The file's bytes for the entries: magic, nonce, the sealed map.
    static QByteArray sealedVault(const QByteArray& key, const Entries& entries, const VaultChanges& changes = {});
    // Puts the bytes in place whole; false when the test hook cut the write.
    static bool writeVault(const QString& path, const QByteArray& data, qint64 interruptAfter);
    // The entries and version of a file just written.
    void saved(const Entries& entries, const QByteArray& data);
    // Writes the change just recorded in m_pending with those made within
    // `gathering` of it, in one write.
    QCoro::Task<void> written(std::chrono::milliseconds gathering);
    QCoro::Task<void> writePending();

    QString m_filePath;
    std::shared_ptr<MasterKeySource> m_keySource;
    QByteArray m_masterKey;
    detail::AsyncLock m_lock;
    qint64 m_interruptAfter = -1;
    int m_saves = 0;
    int m_loads = 0;
    std::chrono::nanoseconds m_lastWriteTook{0};

    Entries m_entries;
    // The header of the file version m_entries holds (its nonce is new with
    // every save); empty when nothing is kept.
    QByteArray m_version;
    // The file as it stood when its header was last found to be m_version:
    // while the file stands so, it is not opened again to tell.
    platform::FileStamp m_versionStamp;
    // The changes not yet taken by a write, and those of the write on its
    // way (on a worker, over m_entries).
    VaultChanges m_pending;
    std::optional<VaultChanges> m_writing;
    std::shared_ptr<Batch> m_openBatch;
    // The write on a worker and the step that waits for it.
    QFuture<SaveOutcome> m_saving;
    std::coroutine_handle<> m_savingResume;
    SaveDone* m_savingDone = nullptr;
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
    std::shared_ptr<QSemaphore> m_saveGate;
    // Gone with the vault: a change still gathering others finds it closed.
    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};

// The vault of the application documents folder, its master key in the
// system keychain.
std::shared_ptr<platform::SecureStorage> createSystemSecureStorage();

} // namespace yorv::plugins
