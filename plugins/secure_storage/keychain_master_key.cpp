/*
 * Loads, creates and deletes the master key by running QtKeychain jobs as coroutines. Each request
 * builds a job, waits for it and reads its error; a failure is then checked against the state the
 * session reports, because the job's error alone does not tell a locked keychain from a missing
 * key. The outcome becomes a PlatformError whose kind and text tell the user what to do.
 */
#include "plugins/secure_storage/keychain_master_key.h"

#include "platform/platform_error.h"
#include "plugins/secure_storage/keychain_state.h"

#include <QCoroSignal>
#include <QObject>
#include <qt6keychain/keychain.h>

#include <openssl/rand.h>

#include <memory>

namespace yorv::plugins {

namespace {

// The coroutine can resume from inside the job's finished() signal and release the job there;
// deleteLater() puts the deletion off until the event loop runs, so the sender is not destroyed
// while it is still emitting.
struct JobDeleter {
    void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};

template <typename JobT>
std::unique_ptr<JobT, JobDeleter> makeJob(const QString& service, const QString& account)
{
    std::unique_ptr<JobT, JobDeleter> job(new JobT(service));
    // The unique_ptr owns the job. With auto-delete on, the job would delete itself after
    // finishing, while the callers still read error() and binaryData() from it.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(account);
    return job;
}

// Starts the job and waits for it; the job reports through finished().
QCoro::Task<void> runJob(QKeychain::Job* job)
{
    // The flag is connected before start() because a job may finish during that call; waiting for
    // finished() afterwards would then never end. It is shared so that the lambda holds its own
    // reference, apart from the coroutine's frame.
    auto finished = std::make_shared<bool>(false);
    QObject::connect(job, &QKeychain::Job::finished, job, [finished] { *finished = true; });
    job->start();
    if (!*finished)
        co_await qCoro(job, &QKeychain::Job::finished);
}

// The failure of a keychain request, as the person at the window can act
// on it: start a keychain, unlock it, or (a key that is gone) nothing here.
platform::PlatformError keychainError(const QString& what, const QKeychain::Job& job, KeychainFailure failure)
{
    using Kind = platform::PlatformError::Kind;
    const QString detail = QStringLiteral(" (") + what + QStringLiteral(" failed: ") + job.errorString() + QStringLiteral(")");
    switch (failure) {
    case KeychainFailure::noService:
        return platform::PlatformError(
            Kind::NoKeychain, (QStringLiteral("Secure storage unavailable: No keychain service is running") + detail).toStdString());
    case KeychainFailure::locked:
        return platform::PlatformError(
            Kind::KeychainLocked,
            (QStringLiteral("Secure storage unavailable: the keychain is locked") + detail).toStdString());
    case KeychainFailure::refused:
        return platform::PlatformError(
            Kind::KeychainLocked,
            (QStringLiteral("Secure storage unavailable: the keychain refused the request") + detail).toStdString());
    // Leaves the switch for the plain error below, which has no kind of its own: unlocking or
    // starting a keychain would not bring the key back.
    case KeychainFailure::missing:
        break;
    }
    return platform::PlatformError(
        "Secure storage unavailable: the vault exists but its master key is missing from the keychain");
}

} // namespace

KeychainMasterKey::KeychainMasterKey(QString service, QString account)
    : m_service(std::move(service)), m_account(std::move(account))
{
}

QCoro::Task<KeychainFailure> KeychainMasterKey::classify(int keychainError) const
{
    const KeychainState state = co_await askKeychain(m_service, m_account);
    co_return classifyKeychainFailure(keychainError, state);
}

QCoro::Task<QByteArray> KeychainMasterKey::loadKey(bool createIfMissing)
{
    auto read = makeJob<QKeychain::ReadPasswordJob>(m_service, m_account);
    co_await runJob(read.get());
    if (read->error() == QKeychain::NoError) {
        const QByteArray key = read->binaryData();
        // A stored key of another length, say 31 bytes, is an error even when createIfMissing is
        // true; it is neither returned nor replaced by a new one.
        if (key.size() != kKeySize)
            throw platform::PlatformError(
                "Secure storage unavailable: the master key in the keychain has the wrong size");
        co_return key;
    }
    // A locked keychain reads as "not found" too: a new key is made only for
    // a new vault, and only where the keychain answers unlocked without one.
    const KeychainFailure failure = co_await classify(read->error());
    // Going on takes both conditions. With createIfMissing true and a locked keychain the failure
    // is `locked`, so this throws instead of storing a second key over one that may exist.
    if (failure != KeychainFailure::missing || !createIfMissing)
        throw keychainError(QStringLiteral("reading the master key"), *read, failure);

    QByteArray key(kKeySize, Qt::Uninitialized);
    // The array is uninitialized until RAND_bytes fills it, and only a result of 1 means that it
    // did.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1)
        throw platform::PlatformError("Secure storage unavailable: no random source for the master key");
    auto write = makeJob<QKeychain::WritePasswordJob>(m_service, m_account);
    write->setBinaryData(key);
    co_await runJob(write.get());
    if (write->error() != QKeychain::NoError) {
        KeychainFailure writing = co_await classify(write->error());
        // Storing a new entry can find no entry missing: it was refused.
        if (writing == KeychainFailure::missing)
            writing = KeychainFailure::refused;
        throw keychainError(QStringLiteral("storing the master key"), *write, writing);
    }
    // Reached only once the job has stored the key, so a caller does not encrypt with a key that
    // the keychain failed to keep.
    co_return key;
}

QCoro::Task<void> KeychainMasterKey::deleteKey()
{
    auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, m_account);
    co_await runJob(job.get());
    // A key that is already absent counts as deleted, so a repeated call returns normally.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        const KeychainFailure failure = co_await classify(job->error());
        throw keychainError(QStringLiteral("deleting the master key"), *job,
                            failure == KeychainFailure::missing ? KeychainFailure::refused : failure);
    }
}

} // namespace yorv::plugins
