#include "plugins/secure_storage/vault_secure_storage.h"

#include "platform/app_folders.h"
#include "platform/file_lock.h"
#include "platform/file_replacement.h"
#include "platform/file_stamp.h"
#include "platform/platform_error.h"
#include "plugins/secure_storage/keychain_master_key.h"
#include "plugins/secure_storage/vault_cipher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFutureWatcher>
#include <QCoroTimer>
#include <QtConcurrentRun>
#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <algorithm>
#include <utility>

namespace yorv::plugins {

namespace {

// File layout: magic, 12-byte nonce, ciphertext with the tag appended. The
// magic is bound in as associated data.
const QByteArray kMagic = QByteArrayLiteral("YORVVLT1");
constexpr int kHeaderSize = 8 + vault::kNonceSize;
constexpr std::chrono::milliseconds kLockWait{10000};

[[noreturn]] void fail(const char* text) { throw platform::PlatformError(text); }

// A JSON string: quotes, backslashes and control characters escaped, the
// rest as UTF-8.
void appendJsonString(QByteArray& out, const QString& text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    const QByteArray utf8 = text.toUtf8();
    qsizetype plainFrom = 0;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8.at(i));
        if (byte >= 0x20 && byte != '"' && byte != '\\')
            continue;
        out.append(utf8.constData() + plainFrom, i - plainFrom);
        plainFrom = i + 1;
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    out.append(utf8.constData() + plainFrom, utf8.size() - plainFrom);
    out += '"';
}

} // namespace

// One pass over the entries: a document built member by member costs more
// per member the larger it grows, and a vault of thousands of entries is
// written again and again.
QByteArray VaultSecureStorage::compactJson(const Entries& entries, const VaultChanges& changes)
{
    QByteArray out;
    out += '{';
    changes.forEachApplied(entries, [&out](const QString& key, const QString& value) {
        if (out.size() > 1)
            out += ',';
        appendJsonString(out, key);
        out += ':';
        appendJsonString(out, value);
    });
    out += '}';
    return out;
}

namespace {

// A vault that is there and could not be read whole (a descriptor limit,
// an I/O error): not damaged, and tried again by the next call.
[[noreturn]] void failReading(const QFile& file)
{
    throw platform::PlatformError("Secure storage: the vault file cannot be read: " + file.errorString().toStdString());
}

// The vault's words before the system's reason; the kind (a full disk) stays.
[[noreturn]] void failWriting(const platform::PlatformError& error)
{
    throw platform::PlatformError(error.kind(), std::string("Secure storage: the vault file cannot be written: ") + error.what(),
                                  error.code());
}

// Takes the kernel's lock that serialises the vault between processes,
// without blocking the event loop while another holder finishes.
QCoro::Task<std::unique_ptr<platform::FileLock>> lockAcrossProcesses(QString vaultPath)
{
    QDir().mkpath(QFileInfo(vaultPath).absolutePath());
    const QString lockPath = vaultPath + QStringLiteral(".lock");
    const QDeadlineTimer deadline(kLockWait);
    for (int tries = 1;; ++tries) {
        if (tries > 1)
            co_await QCoro::sleepFor(platform::FileLock::pauseBeforeTry(tries));
        platform::FileLock::Attempt attempt = platform::FileLock::tryTake(lockPath);
        if (attempt.outcome == platform::FileLock::Outcome::taken)
            co_return std::move(attempt.lock);
        if (attempt.outcome == platform::FileLock::Outcome::failed || deadline.hasExpired())
            fail("Secure storage: the vault stayed locked by another process");
    }
}

} // namespace

VaultSecureStorage::VaultSecureStorage(QString filePath, std::shared_ptr<MasterKeySource> keySource)
    : m_filePath(std::move(filePath)), m_keySource(std::move(keySource))
{
}

QCoro::Task<QByteArray> VaultSecureStorage::masterKey()
{
    if (m_masterKey.isEmpty()) {
        // Two processes starting on one folder must agree on one key: the
        // key is read, or made, under the cross-process lock, and a new key
        // is sealed into an empty vault before the lock is released.
        std::unique_ptr<platform::FileLock> lock = co_await lockAcrossProcesses(m_filePath);
        // A new key only for a new vault: an existing file under a lost key
        // must fail instead of being replaced.
        const platform::FileStamp stamp = platform::FileStamp::of(m_filePath);
        if (stamp.error != 0)
            throw platform::PlatformError::fromSystemError("Secure storage: the vault file cannot be looked at", stamp.error);
        const bool fresh = stamp.isAbsent();
        QByteArray key = co_await m_keySource->loadKey(fresh);
        if (key.size() != MasterKeySource::kKeySize)
            fail("Secure storage unavailable: master key of the wrong size");
        if (fresh)
            save(key, {});
        m_masterKey = key;
    }
    // A copy: QCoro moves from an lvalue given to co_return.
    QByteArray copy = m_masterKey;
    co_return copy;
}

const VaultSecureStorage::Entries& VaultSecureStorage::current(const QByteArray& key)
{
    QByteArray version;
    Entries entries = load(key, &version);
    if (version != m_version || version.isEmpty()) {
        m_entries = std::move(entries);
        m_version = version;
    }
    return m_entries;
}

QCoro::Task<void> VaultSecureStorage::readyToRead()
{
    // A write on its way holds the lock across processes: the file is this
    // instance's own, and the entries kept are what it holds.
    if (m_writing)
        co_return;
    co_await m_lock.lock();
    detail::AsyncLockGuard guard(m_lock);
    const QByteArray key = co_await masterKey();
    current(key);
}

std::optional<QString> VaultSecureStorage::seen(const QString& key) const
{
    if (const auto pending = m_pending.lookUp(key))
        return *pending;
    if (m_writing)
        if (const auto writing = m_writing->lookUp(key))
            return *writing;
    const auto it = m_entries.constFind(key);
    return it != m_entries.cend() ? std::optional(it.value()) : std::nullopt;
}

VaultSecureStorage::Entries VaultSecureStorage::seenWithPrefix(const QString& prefix) const
{
    // All of them: shared until the changes change something.
    Entries found = prefix.isEmpty() ? m_entries : entriesWithPrefix(m_entries, prefix);
    if (m_writing)
        m_writing->applyTo(found, prefix);
    m_pending.applyTo(found, prefix);
    return found;
}

VaultSecureStorage::Entries VaultSecureStorage::load(const QByteArray& key, QByteArray* version)
{
    version->clear();
    // Only a vault known to be absent is empty: one that cannot be looked at
    // or read is no answer, and nothing is written from it.
    const platform::FileStamp stamp = platform::FileStamp::of(m_filePath);
    if (stamp.isAbsent())
        return {};
    // The same file as when its header was read last: the same version.
    if (stamp.exists && !m_version.isEmpty() && stamp == m_versionStamp) {
        *version = m_version;
        return {};
    }
    QFile file(m_filePath);
    // Unbuffered: the version is in the header, and most reads stop there.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        failReading(file);
    const qint64 size = file.size();
    // The header names the version: what is kept of the same version is
    // used as it is, without reading or decrypting the rest.
    const QByteArray header = file.read(kHeaderSize);
    if (file.error() != QFileDevice::NoError || (header.size() < kHeaderSize && size >= kHeaderSize))
        failReading(file);
    if (header.size() < kHeaderSize || !header.startsWith(kMagic))
        fail("Secure storage: the vault file is damaged");
    if (header == m_version) {
        *version = header;
        m_versionStamp = stamp;
        return {};
    }
    const QByteArray sealed = file.readAll();
    if (file.error() != QFileDevice::NoError || header.size() + sealed.size() != size)
        failReading(file);
    if (sealed.size() < vault::kTagSize)
        fail("Secure storage: the vault file is damaged");
    QByteArray plain;
    if (!vault::open(key, header.mid(kMagic.size()), sealed, kMagic, plain))
        fail("Secure storage: the vault file cannot be decrypted with the keychain's master key");
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(plain, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        fail("Secure storage: the vault contents are damaged");
    Entries entries;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        entries.insert(it.key(), it.value().toString());
    ++m_loads;
    *version = header;
    m_versionStamp = stamp;
    return entries;
}

QByteArray VaultSecureStorage::sealedVault(const QByteArray& key, const Entries& entries, const VaultChanges& changes)
{
    const QByteArray nonce = vault::randomBytes(vault::kNonceSize);
    return kMagic + nonce + vault::seal(key, nonce, compactJson(entries, changes), kMagic);
}

bool VaultSecureStorage::writeVault(const QString& path, const QByteArray& data, qint64 interruptAfter)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    try {
        // Private from its first byte; whole or not at all: a failed write
        // (a full disk) leaves the vault as it was.
        platform::FileReplacement file(path);
        if (interruptAfter >= 0) {
            file.write(data.left(interruptAfter));
            file.cancel();
            return false;
        }
        if (file.write(data) != data.size())
            file.throwIfFailed();
        file.commit();
    } catch (const platform::PlatformError& error) {
        failWriting(error);
    }
    return true;
}

void VaultSecureStorage::saved(const Entries& entries, const QByteArray& data)
{
    ++m_saves;
    m_entries = entries;
    m_version = data.left(kHeaderSize);
    m_versionStamp = {};
}

void VaultSecureStorage::save(const QByteArray& key, const Entries& entries)
{
    const QByteArray data = sealedVault(key, entries);
    if (!writeVault(m_filePath, data, std::exchange(m_interruptAfter, -1)))
        fail("Secure storage: the vault write was interrupted");
    saved(entries, data);
}

QCoro::Task<void> VaultSecureStorage::saveOffThread(QByteArray key, VaultChanges changes)
{
    // Sealing and writing a vault of thousands of entries takes the time of
    // its size: it runs on a worker while the event loop goes on. The locks
    // stay held by the caller meanwhile, and nothing changes the entries
    // kept until the write ended, so the worker reads them where they are.
    const QString path = m_filePath;
    const qint64 interruptAfter = std::exchange(m_interruptAfter, -1);
    const Entries* entries = &m_entries;
    m_saving = QtConcurrent::run([key, entries, changes, path, interruptAfter, gate = std::exchange(m_saveGate, {})] {
        SaveOutcome made;
        if (gate)
            gate->acquire();
        QElapsedTimer writing;
        writing.start();
        try {
            made.data = sealedVault(key, *entries, changes);
            made.whole = writeVault(path, made.data, interruptAfter);
        } catch (...) {
            made.failure = std::current_exception();
        }
        made.took = std::chrono::nanoseconds(writing.nsecsElapsed());
        return made;
    });
    SaveOutcome outcome = co_await SaveDone{this, {}};
    m_saving = {};
    m_lastWriteTook = outcome.took;
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    if (!outcome.whole)
        fail("Secure storage: the vault write was interrupted");
    changes.applyTo(m_entries);
    ++m_saves;
    m_version = outcome.data.left(kHeaderSize);
    m_versionStamp = {};
}

void VaultSecureStorage::SaveDone::await_suspend(std::coroutine_handle<> handle)
{
    vault->m_savingResume = handle;
    vault->m_savingDone = this;
    auto* watcher = new QFutureWatcher<SaveOutcome>(vault->m_context.get());
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [this, watcher] {
        const std::coroutine_handle<> resume = std::exchange(vault->m_savingResume, {});
        vault->m_savingDone = nullptr;
        outcome = watcher->result();
        watcher->deleteLater();
        resume.resume();
    });
    watcher->setFuture(vault->m_saving);
}

VaultSecureStorage::~VaultSecureStorage()
{
    // A write on its way ends first, and its step goes on with what it
    // did (the file is replaced or not) while the vault is still whole.
    if (const std::coroutine_handle<> resume = std::exchange(m_savingResume, {})) {
        m_saving.waitForFinished();
        m_savingDone->outcome = m_saving.result();
        m_savingDone = nullptr;
        m_context.reset();
        resume.resume();
    }
    // Changes still gathering fail with the vault.
    if (m_openBatch && !m_openBatch->done) {
        m_openBatch->failure =
            std::make_exception_ptr(platform::PlatformError("Secure storage: the vault was closed before the change was written"));
        m_openBatch->finish();
    }
}

void VaultSecureStorage::Batch::finish()
{
    done = true;
    for (const std::coroutine_handle<> handle : std::exchange(waiting, {}))
        QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

QCoro::Task<void> VaultSecureStorage::written(std::chrono::milliseconds gathering)
{
    if (!m_openBatch)
        m_openBatch = std::make_shared<Batch>();
    const std::shared_ptr<Batch> batch = m_openBatch;
    // What else changes in this turn of the event loop (or while a change
    // written soon gathers others) goes into the same write.
    const auto due = std::chrono::steady_clock::now() + gathering;
    if (due >= batch->due) {
        // Another change of the batch writes it no later than this one wants.
        co_await batch->written();
    } else {
        batch->due = due;
        const std::weak_ptr<const bool> alive = m_alive;
        co_await QCoro::sleepFor(gathering);
        if (alive.expired())
            fail("Secure storage: the vault was closed before the change was written");
        co_await m_lock.lock();
        detail::AsyncLockGuard guard(m_lock);
        // The first of a batch to get here writes it; the others find it done.
        if (!batch->done)
            co_await writePending();
    }
    if (batch->failure)
        std::rethrow_exception(batch->failure);
}

QCoro::Task<void> VaultSecureStorage::writePending()
{
    const std::shared_ptr<Batch> batch = m_openBatch;
    try {
        const QByteArray key = co_await masterKey();
        // Other processes write the same vault; the lock serialises the
        // read-change-write between them.
        std::unique_ptr<platform::FileLock> lock = co_await lockAcrossProcesses(m_filePath);
        // Changes made while the locks were awaited join this write.
        m_openBatch.reset();
        m_writing = std::exchange(m_pending, {});
        const struct WritingEnds {
            std::optional<VaultChanges>& writing;
            ~WritingEnds() { writing.reset(); }
        } ends{m_writing};
        const Entries& entries = current(key);
        if (m_writing->wouldChange(entries) || platform::FileStamp::of(m_filePath).isAbsent())
            co_await saveOffThread(key, *m_writing);
    } catch (...) {
        batch->failure = std::current_exception();
        // The batch's changes fail with it; later ones start a new batch.
        if (m_openBatch == batch) {
            m_openBatch.reset();
            m_pending = {};
        }
    }
    batch->finish();
}

QCoro::Task<std::optional<QString>> VaultSecureStorage::read(QString key)
{
    co_await readyToRead();
    std::optional<QString> value = seen(key);
    co_return value;
}

QCoro::Task<void> VaultSecureStorage::write(QString key, QString value)
{
    m_pending.set(key, value);
    co_await written(std::chrono::milliseconds(0));
}

QCoro::Task<void> VaultSecureStorage::writeAll(QMap<QString, QString> values)
{
    m_pending.setAll(values);
    co_await written(std::chrono::milliseconds(0));
}

QCoro::Task<void> VaultSecureStorage::writeAllSoon(QMap<QString, QString> values)
{
    m_pending.setAll(values);
    const auto gathering = std::max<std::chrono::milliseconds>(
        kSoon, std::chrono::duration_cast<std::chrono::milliseconds>(m_lastWriteTook * kSoonPerWriteTime));
    co_await written(gathering);
}

QCoro::Task<void> VaultSecureStorage::remove(QString key)
{
    m_pending.remove(key);
    co_await written(std::chrono::milliseconds(0));
}

QCoro::Task<void> VaultSecureStorage::removeAll(QStringList keys)
{
    for (const QString& key : keys)
        m_pending.remove(key);
    co_await written(std::chrono::milliseconds(0));
}

QCoro::Task<QMap<QString, QString>> VaultSecureStorage::readAll()
{
    co_await readyToRead();
    Entries entries = seenWithPrefix(QString());
    co_return entries;
}

QCoro::Task<QMap<QString, QString>> VaultSecureStorage::readWithPrefix(QString prefix)
{
    co_await readyToRead();
    Entries found = seenWithPrefix(prefix);
    co_return found;
}

QCoro::Task<void> VaultSecureStorage::removeWithPrefix(QString prefix)
{
    m_pending.removeWithPrefix(prefix);
    co_await written(std::chrono::milliseconds(0));
}

std::shared_ptr<platform::SecureStorage> createSystemSecureStorage()
{
    const QString folder = platform::AppFolders::documentsDir();
    // One keychain entry per documents folder keeps separate profiles apart.
    auto keySource = std::make_shared<KeychainMasterKey>(
        QStringLiteral("yorv_messenger"), QStringLiteral("vault_master_key:") + folder);
    return std::make_shared<VaultSecureStorage>(QDir(folder).filePath(QStringLiteral("secure_storage.vault")),
                                                std::move(keySource));
}

} // namespace yorv::plugins
