#include "plugins/secure_storage/keychain_master_key.h"

#include "platform/platform_error.h"

#include <QCoroSignal>
#include <QObject>
#include <qt6keychain/keychain.h>

#include <openssl/rand.h>

#include <memory>

namespace yorv::plugins {

namespace {

struct JobDeleter {
    void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};

template <typename JobT>
std::unique_ptr<JobT, JobDeleter> makeJob(const QString& service, const QString& account)
{
    std::unique_ptr<JobT, JobDeleter> job(new JobT(service));
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(account);
    return job;
}

// Starts the job and waits for it; the job reports through finished().
QCoro::Task<void> runJob(QKeychain::Job* job)
{
    auto finished = std::make_shared<bool>(false);
    QObject::connect(job, &QKeychain::Job::finished, job, [finished] { *finished = true; });
    job->start();
    if (!*finished)
        co_await qCoro(job, &QKeychain::Job::finished);
}

platform::PlatformError keychainError(const QString& what, const QKeychain::Job& job)
{
    QString reason;
    // Whatever the keychain answered, it does not serve us.
    const auto kind = platform::PlatformError::Kind::NoKeychain;
    switch (job.error()) {
    case QKeychain::NoBackendAvailable:
        reason = QStringLiteral("no keychain service is running");
        break;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        reason = QStringLiteral("access to the keychain was denied");
        break;
    default:
        reason = QStringLiteral("the keychain refused the request");
        break;
    }
    return platform::PlatformError(
        kind,
        (QStringLiteral("Secure storage unavailable: ") + what + QStringLiteral(" failed, ") + reason
         + QStringLiteral(" (") + job.errorString() + QStringLiteral(")"))
            .toStdString());
}

} // namespace

KeychainMasterKey::KeychainMasterKey(QString service, QString account)
    : m_service(std::move(service)), m_account(std::move(account))
{
}

QCoro::Task<QByteArray> KeychainMasterKey::loadKey(bool createIfMissing)
{
    auto read = makeJob<QKeychain::ReadPasswordJob>(m_service, m_account);
    co_await runJob(read.get());
    if (read->error() == QKeychain::NoError) {
        const QByteArray key = read->binaryData();
        if (key.size() != kKeySize)
            throw platform::PlatformError(
                "Secure storage unavailable: the master key in the keychain has the wrong size");
        co_return key;
    }
    if (read->error() != QKeychain::EntryNotFound)
        throw keychainError(QStringLiteral("reading the master key"), *read);
    if (!createIfMissing)
        throw platform::PlatformError(
            "Secure storage unavailable: the vault exists but its master key is missing from the "
            "keychain");

    QByteArray key(kKeySize, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1)
        throw platform::PlatformError("Secure storage unavailable: no random source for the master key");
    auto write = makeJob<QKeychain::WritePasswordJob>(m_service, m_account);
    write->setBinaryData(key);
    co_await runJob(write.get());
    if (write->error() != QKeychain::NoError)
        throw keychainError(QStringLiteral("storing the master key"), *write);
    co_return key;
}

QCoro::Task<void> KeychainMasterKey::deleteKey()
{
    auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, m_account);
    co_await runJob(job.get());
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw keychainError(QStringLiteral("deleting the master key"), *job);
}

} // namespace yorv::plugins
