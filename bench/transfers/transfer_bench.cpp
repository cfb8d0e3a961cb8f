// A 100 MiB attachment on loopback: upload and download through the
// background transfer queue against a bare HTTP POST and GET of the same
// bytes to the same local backend; streaming file encryption against bare
// OpenSSL AES-256-GCM over the same file read and written; and the growth of
// the resident memory while a 100 MiB file is encrypted and uploaded. All
// ratios and differences are measured within one run.
#include "bench/support/bench_support.h"
#include "backend/supabase_client.h"
#include "plugins/transfer_queue/background_transfer_queue.h"
#include "services/identity/crypto_primitives.h"
#include "tests/support/local_backend_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>

namespace {

// The size is a whole number of chunks, 100 of 1 MiB. The loop in writeRandomFile writes whole
// chunks only, so a size that is no multiple of kChunk would give a file larger than kSize.
constexpr qint64 kSize = 100 * 1024 * 1024;
constexpr qint64 kChunk = 1024 * 1024;

// Hides the shared helper's default of 30 s behind one of 300 s, since a single wait here covers a
// transfer of 100 MiB.
bool spinUntil(const std::function<bool()>& condition, int deadlineMs = 300000)
{
    return yorv::bench::spinUntil(condition, deadlineMs);
}

double seconds(const std::function<void()>& call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Fills one reused buffer with fresh random words for each chunk, so the file never sits in memory
// as a whole. fillRange counts in 32-bit words: 1048576 bytes make 262144 words, and a chunk size
// not divisible by 4 would leave its last bytes unset.
void writeRandomFile(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray chunk(kChunk, Qt::Uninitialized);
    for (qint64 written = 0; written < kSize; written += kChunk) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
        file.write(chunk);
    }
}

// Bare EVP over the same file, chunk by chunk, tag appended.
void bareEncryptFile(const QString& source, const QString& target, const QByteArray& key, const QByteArray& nonce)
{
    QFile in(source);
    QFile out(target);
    in.open(QIODevice::ReadOnly);
    out.open(QIODevice::WriteOnly);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                       reinterpret_cast<const unsigned char*>(nonce.constData()));
    QByteArray plain(kChunk, Qt::Uninitialized);
    QByteArray sealed(kChunk + 16, Qt::Uninitialized);
    int len = 0;
    // read() gives 0 at the end of the file and -1 on an error, and both end the loop. GCM works
    // as a stream cipher, so each update yields as many bytes as it was given and a short last
    // chunk needs no padding.
    for (qint64 got; (got = in.read(plain.data(), kChunk)) > 0;) {
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &len,
                          reinterpret_cast<const unsigned char*>(plain.constData()), int(got));
        out.write(sealed.constData(), len);
    }
    unsigned char tag[16];
    // For GCM the final step adds no ciphertext but completes the tag, so the tag can be fetched
    // only after it. That is why len is not written out here.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    out.write(reinterpret_cast<const char*>(tag), 16);
    EVP_CIPHER_CTX_free(ctx);
}

// The application's own file encryption, as a send runs it on its worker.
void appEncryptFile(const QString& source, const QString& target, const QByteArray& key, const QByteArray& nonce)
{
    CryptoPrimitives::aesGcmEncryptFile(key, nonce, source, target);
}

// Finds the line that starts with the field and parses the number behind it. With "VmRSS:" the
// line "VmRSS:   51200 kB" leaves "   51200 kB"; stoll skips the blanks and stops at the unit,
// giving 51200. The colon belongs in the field name, as the number must follow directly. Gives -1
// when no line matches.
qint64 statusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stoll(line.substr(std::strlen(field)));
    return -1;
}

// The local backend with one signed-in account whose token uploads.
struct Backend {
    // Declared before the client, so it is destroyed after it and the server outlasts the client
    // that talks to it.
    yorv::test::LocalBackendProcess server;
    std::unique_ptr<yorv::backend::SupabaseClient> client;
    QString userId;

    // The server has to run first, because the client's options take their address and key from
    // it. The sign-up then supplies the user id for objectPath() and the access token for
    // headers(), so neither is of use before this has returned true.
    bool start()
    {
        if (!server.start())
            return false;
        yorv::backend::SupabaseOptions options;
        options.url = QUrl(server.url());
        options.anonKey = server.anonKey();
        client = std::make_unique<yorv::backend::SupabaseClient>(options);
        const QString name = QStringLiteral("bench") + QString::number(QRandomGenerator::global()->bounded(1000000));
        const auto session = QCoro::waitFor(client->auth().signUp(name + QStringLiteral("@chat.example"),
                                                                 QStringLiteral("secret1"),
                                                                 QJsonObject{{QStringLiteral("username"), name}}));
        if (!session.ok())
            return false;
        userId = session->user.id;
        return true;
    }
    // Each call makes a new random name, so repeated passes do not write to the same object. A
    // caller that wants to download what it uploaded must keep the returned path and not call this
    // again.
    QString objectPath() const
    {
        return QStringLiteral("encrypted_document_messages/%1/%2.enc")
            .arg(userId, QUuid::createUuid().toString(QUuid::WithoutBraces));
    }
    QUrl uploadUrl(const QString& path) const { return QUrl(server.url() + QStringLiteral("/storage/v1/object/media_files/") + path); }
    QUrl publicUrl(const QString& path) const
    {
        return QUrl(server.url() + QStringLiteral("/storage/v1/object/public/media_files/") + path);
    }
    // The access token is read from the client at each call, so a request built later carries the
    // token that is current then.
    QMap<QString, QString> headers() const
    {
        return {{QStringLiteral("apikey"), server.anonKey()},
                {QStringLiteral("Authorization"), QStringLiteral("Bearer ") + client->auth().accessToken()}};
    }
};

// The baseline: one POST of the file, then one GET of the same object through the public address,
// which is asked for without the account's headers. The manager is declared before both replies,
// so they are destroyed before it; the other way round it would delete them as its children first.
void bareUploadAndDownload(Backend& backend, const QString& file, const QString& downloadTo)
{
    QNetworkAccessManager network;
    const QString path = backend.objectPath();
    QNetworkRequest post(backend.uploadUrl(path));
    const auto headers = backend.headers();
    for (auto it = headers.begin(); it != headers.end(); ++it)
        post.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    post.setRawHeader("Content-Type", "application/octet-stream");
    post.setRawHeader("x-upsert", "true");
    QFile body(file);
    body.open(QIODevice::ReadOnly);
    // The post streams from the open file instead of loading it, so the file object must stay
    // alive and open until the reply has finished.
    std::unique_ptr<QNetworkReply> sent(network.post(post, &body));
    spinUntil([&] { return sent->isFinished(); });
    std::unique_ptr<QNetworkReply> got(network.get(QNetworkRequest(backend.publicUrl(path))));
    QFile out(downloadTo);
    out.open(QIODevice::WriteOnly);
    // Writes the data as it arrives, so the download is not collected in memory first. The
    // readAll() after the wait takes whatever is still buffered when the reply finishes.
    QObject::connect(got.get(), &QNetworkReply::readyRead, [&] { out.write(got->readAll()); });
    spinUntil([&] { return got->isFinished(); });
    out.write(got->readAll());
}

// Sends the same bytes as the baseline, but as two queue tasks. The upload names its file by
// directory and filename below the queue's folder, so temp_uploads/object.enc must exist there
// before the call. The download sets neither kind nor method and relies on the defaults of
// TransferTask.
void queueUploadAndDownload(Backend& backend, yorv::plugins::BackgroundTransferQueue& queue, const QString& folder)
{
    const QString path = backend.objectPath();
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    yorv::platform::TransferTask upload;
    upload.taskId = id + QStringLiteral("-up");
    upload.kind = yorv::platform::TransferKind::upload;
    upload.url = backend.uploadUrl(path);
    upload.method = QStringLiteral("POST");
    upload.directory = QStringLiteral("temp_uploads");
    upload.filename = QStringLiteral("object.enc");
    upload.headers = {{QStringLiteral("Content-Type"), QStringLiteral("application/octet-stream")},
                      {QStringLiteral("x-upsert"), QStringLiteral("true")}};
    yorv::platform::TransferTask download;
    download.taskId = id + QStringLiteral("-down");
    download.url = backend.publicUrl(path);
    download.directory = QStringLiteral("temp_downloads");
    download.filename = id + QStringLiteral(".enc");
    QCoro::waitFor(queue.enqueue(upload));
    // The upload counts as over when nothing runs and no task is listed any more. The list is
    // queried only once the running count is zero. The download must not be queued earlier, as it
    // fetches the object this upload creates.
    spinUntil([&] { return queue.runningCount() == 0 && QCoro::waitFor(queue.allTasks()).isEmpty(); });
    QCoro::waitFor(queue.enqueue(download));
    spinUntil([&] { return queue.runningCount() == 0 && QCoro::waitFor(queue.allTasks()).isEmpty(); });
    // Each pass downloads under a new name, so without this the folder would grow by 100 MiB a
    // pass. The removal falls within the time the caller measures.
    QFile::remove(QDir(folder).filePath(QStringLiteral("temp_downloads/") + download.filename));
    Q_UNUSED(folder);
}

// Both encryptions run in every pass over the same source, so a change in the machine's load
// touches both sums. The framework's own time covers the pair; the separate figures are in the
// counters.
void BM_StreamingFileEncryption100MiB(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("plain.bin"));
    writeRandomFile(source);
    const QByteArray key = CryptoPrimitives::randomBytes(32);
    const QByteArray nonce = CryptoPrimitives::randomBytes(12);
    double bare = 0;
    double app = 0;
    for (auto _ : state) {
        bare += seconds([&] { bareEncryptFile(source, dir.filePath(QStringLiteral("bare.enc")), key, nonce); });
        app += seconds([&] { appEncryptFile(source, dir.filePath(QStringLiteral("app.enc")), key, nonce); });
    }
    state.counters["baseline_s"] = bare / double(state.iterations());
    state.counters["stream_s"] = app / double(state.iterations());
    // The ratio of the sums equals the ratio of the averages, as both have the same pass count:
    // 0.36 s against 0.30 s over three passes is 0.12 against 0.10, or 1.2.
    state.counters["ratio_vs_openssl"] = app / bare;
}

// Prepares one file that both ways of sending read. The queue is declared after the backend and
// the folder, so it is destroyed before them; its authorizer holds the backend by reference.
void BM_QueueUploadDownload100MiB(benchmark::State& state)
{
    Backend backend;
    if (!backend.start()) {
        state.SkipWithError("the local backend did not start");
        return;
    }
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("temp_uploads"));
    const QString file = dir.filePath(QStringLiteral("temp_uploads/object.enc"));
    writeRandomFile(file);
    yorv::plugins::BackgroundTransferQueue queue(dir.path(), dir.filePath(QStringLiteral("tasks.db")));
    // Uploads get the account's headers, while downloads get none because they use the public
    // address, just as the bare GET does.
    queue.setRequestAuthorizer([&backend](const yorv::platform::TransferTask& task) {
        return task.isUpload() ? backend.headers() : QMap<QString, QString>{};
    });
    queue.registerCallbacks(
        QStringLiteral("default"), [](yorv::platform::TransferStatusUpdate) -> QCoro::Task<void> { co_return; },
        [](yorv::platform::TransferProgressUpdate) -> QCoro::Task<void> { co_return; });
    double bare = 0;
    double queued = 0;
    for (auto _ : state) {
        bare += seconds([&] { bareUploadAndDownload(backend, file, dir.filePath(QStringLiteral("bare.bin"))); });
        queued += seconds([&] { queueUploadAndDownload(backend, queue, dir.path()); });
    }
    state.counters["baseline_s"] = bare / double(state.iterations());
    state.counters["queue_s"] = queued / double(state.iterations());
    state.counters["ratio_vs_bare_http"] = queued / bare;
}

// Encrypting and uploading 100 MiB raises the resident set by this much
// over its figure before the send.
void BM_ResidentGrowthDuringSend100MiB(benchmark::State& state)
{
    Backend backend;
    if (!backend.start()) {
        state.SkipWithError("the local backend did not start");
        return;
    }
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("temp_uploads"));
    const QString plain = dir.filePath(QStringLiteral("plain.bin"));
    writeRandomFile(plain);
    yorv::plugins::BackgroundTransferQueue queue(dir.path(), dir.filePath(QStringLiteral("tasks.db")));
    queue.setRequestAuthorizer([&backend](const yorv::platform::TransferTask&) { return backend.headers(); });
    queue.registerCallbacks(
        QStringLiteral("default"), [](yorv::platform::TransferStatusUpdate) -> QCoro::Task<void> { co_return; },
        [](yorv::platform::TransferProgressUpdate) -> QCoro::Task<void> { co_return; });
    const QByteArray key = CryptoPrimitives::randomBytes(32);
    const QByteArray nonce = CryptoPrimitives::randomBytes(12);
    qint64 growth = 0;
    for (auto _ : state) {
        // Taken after the source file is written and the queue is set up, so what they use is not
        // counted as growth.
        const qint64 idle = statusKb("VmRSS:");
        // Writing 5 sets VmHWM back to the present resident size. The temporary stream is closed
        // at the end of this statement, so the reset has happened before the encryption begins.
        // Without it an earlier, higher peak would be reported.
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
        // The encrypted file goes straight into the directory the upload task names, so the queue
        // can pick it up as it is.
        appEncryptFile(plain, dir.filePath(QStringLiteral("temp_uploads/send.enc")), key, nonce);
        yorv::platform::TransferTask upload;
        upload.taskId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        upload.kind = yorv::platform::TransferKind::upload;
        upload.url = backend.uploadUrl(backend.objectPath());
        upload.method = QStringLiteral("POST");
        upload.directory = QStringLiteral("temp_uploads");
        upload.filename = QStringLiteral("send.enc");
        upload.headers = {{QStringLiteral("Content-Type"), QStringLiteral("application/octet-stream")},
                          {QStringLiteral("x-upsert"), QStringLiteral("true")}};
        QCoro::waitFor(queue.enqueue(upload));
        spinUntil([&] { return queue.runningCount() == 0 && QCoro::waitFor(queue.allTasks()).isEmpty(); });
        // Compares the peak, not the final size, with the idle figure, so memory freed again
        // before the end still counts. The largest pass is kept, starting from 0. A peak of 81920
        // kB over an idle 30720 kB gives 51200 kB, reported as 50 MiB.
        growth = std::max(growth, statusKb("VmHWM:") - idle);
    }
    state.counters["peak_growth_MiB"] = double(growth) / 1024.0;
}

} // namespace

BENCHMARK(BM_StreamingFileEncryption100MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
// The pass count is fixed so that the framework does not choose one by elapsed time; each pass
// already moves 400 MiB, up and down by both ways.
BENCHMARK(BM_QueueUploadDownload100MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResidentGrowthDuringSend100MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv)
{
    // The application object must exist before the benchmarks run, since the network replies and
    // the queue waits need its event loop. It also takes Qt's own options out of argc and argv
    // before they are passed on.
    QCoreApplication app(argc, argv);
    return yorv::bench::runBenchmarks(argc, argv);
}
