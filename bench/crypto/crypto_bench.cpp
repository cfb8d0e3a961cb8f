// Encryption and decryption of a short text and of a 10 MiB file by the
// application's cipher paths, each against bare OpenSSL AES-256-GCM on the
// same bytes measured in the same run; reported as ratios.
#include "services/identity/crypto_primitives.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace {

// Measures the CryptoPrimitives AES-GCM calls on a short text and on 10 MiB of data, each against
// direct OpenSSL EVP calls. A benchmark prepares its input, takes the median time of the bare
// call, notes the start time, runs its loop and passes both figures to report(), which stores
// their ratio as a counter. The key, fixed nonce and file bytes are random, made once at startup
// and shared by both sides, so the decrypt benchmarks can open what bareSeal() produced.
const QByteArray kKey = CryptoPrimitives::randomBytes(32);
// 12 bytes is the default GCM nonce length in OpenSSL, so the bare functions need no extra call to
// set it.
const QByteArray kNonce = CryptoPrimitives::randomBytes(12);
// 36 ASCII characters and one 4-byte emoji make 40 bytes of UTF-8, so the sealed form has 56 bytes
// and its base64 text 76 characters.
const QString kText = QStringLiteral("Hello, this is a short chat message 👋");
const QByteArray kFile = CryptoPrimitives::randomBytes(10 * 1024 * 1024);

// Bare EVP AES-256-GCM, ciphertext and tag into one buffer.
QByteArray bareSeal(const QByteArray& plain)
{
    // Room for the ciphertext, which is as long as the plain text, and a 16-byte tag. Leaving the
    // buffer unfilled keeps needless zeroing out of the baseline.
    QByteArray out(plain.size() + 16, Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(kKey.constData()),
                       reinterpret_cast<const unsigned char*>(kNonce.constData()));
    EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(plain.constData()), plain.size());
    EVP_EncryptFinal_ex(ctx, o + len, &len);
    // The tag exists only after the final call. It goes right behind the ciphertext, the layout
    // bareOpen() takes apart.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

QByteArray bareOpen(const QByteArray& sealed)
{
    // The input must hold at least the 16-byte tag; 56 sealed bytes give 40 plain ones.
    const int n = sealed.size() - 16;
    QByteArray out(n, Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    QByteArray tag = sealed.right(16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(kKey.constData()),
                       reinterpret_cast<const unsigned char*>(kNonce.constData()));
    EVP_DecryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(sealed.constData()), n);
    // The expected tag must be set before the final call, because that is where GCM compares it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    EVP_DecryptFinal_ex(ctx, o + len, &len);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Median seconds of one call of the bare baseline, measured now.
double baselineSeconds(const std::function<void()>& call, int repeats)
{
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        call();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Only the middle element has to be in its sorted place. With the odd counts used here it is
    // the true median: index 1000 of 2001, or 10 of 21. At least one repeat is needed.
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// The ratio of the measured path to the baseline, by wall time per call.
void report(benchmark::State& state, double baseline, std::chrono::steady_clock::time_point start)
{
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower bound of 1 avoids a division by zero when no iteration ran. As an example, 100
    // iterations in 0.25 s are 0.0025 s per call, and a baseline of 0.002 s then gives a ratio of
    // 1.25.
    const double perCall = total / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["baseline_s"] = baseline;
    state.counters["ratio_vs_openssl"] = perCall / baseline;
}

void BM_TextEncrypt(benchmark::State& state)
{
    const QByteArray plain = kText.toUtf8();
    const double baseline = baselineSeconds([&] { benchmark::DoNotOptimize(bareSeal(plain)); }, 2001);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // A new nonce per message, the UTF-8 conversion and both base64 encodings count towards
        // the ratio; the baseline only seals bytes that are already converted.
        const QByteArray nonce = CryptoPrimitives::randomBytes(12);
        benchmark::DoNotOptimize(CryptoPrimitives::toBase64(CryptoPrimitives::aesGcmEncrypt(kKey, nonce, kText.toUtf8())));
        benchmark::DoNotOptimize(CryptoPrimitives::toBase64(nonce));
    }
    report(state, baseline, start);
}

void BM_TextDecrypt(benchmark::State& state)
{
    // Sealing with the bare function keeps the application's encryption out of this measurement;
    // both sides read ciphertext followed by tag.
    const QByteArray sealed = bareSeal(kText.toUtf8());
    const QString sealedText = CryptoPrimitives::toBase64(sealed);
    const QString nonceText = CryptoPrimitives::toBase64(kNonce);
    const double baseline = baselineSeconds([&] { benchmark::DoNotOptimize(bareOpen(sealed)); }, 2001);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(QString::fromUtf8(CryptoPrimitives::aesGcmDecrypt(
            kKey, CryptoPrimitives::fromBase64Strict(nonceText), CryptoPrimitives::fromBase64Strict(sealedText))));
    }
    report(state, baseline, start);
}

// The upload path: the plain file to the raw ciphertext‖tag object.
void BM_FileEncrypt10MiB(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("plain.bin"));
    const QString target = dir.filePath(QStringLiteral("object.enc"));
    QFile file(source);
    file.open(QIODevice::WriteOnly);
    file.write(kFile);
    // Closing flushes the buffered bytes, so the file is complete before the measured call opens
    // it by path.
    file.close();
    // The baseline works in memory only, so the ratio also contains the cost of reading and
    // writing the files.
    const double baseline = baselineSeconds([&] { benchmark::DoNotOptimize(bareSeal(kFile)); }, 21);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        CryptoPrimitives::aesGcmEncryptFile(kKey, kNonce, source, target);
    report(state, baseline, start);
}

// The download path: the object to the plain file, renamed after the tag check.
void BM_FileDecrypt10MiB(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("object.enc"));
    const QString target = dir.filePath(QStringLiteral("plain.bin"));
    const QByteArray sealed = bareSeal(kFile);
    QFile file(source);
    file.open(QIODevice::WriteOnly);
    file.write(sealed);
    file.close();
    const double baseline = baselineSeconds([&] { benchmark::DoNotOptimize(bareOpen(sealed)); }, 21);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        CryptoPrimitives::aesGcmDecryptFile(kKey, kNonce, source, target);
    report(state, baseline, start);
}

// In memory, as encryptFileData does (base64 text of ciphertext‖tag).
void BM_FileDataEncrypt10MiBBase64(benchmark::State& state)
{
    // The baseline leaves out the text encoding, which turns 10485776 sealed bytes into 13981036
    // base64 characters.
    const double baseline = baselineSeconds([&] { benchmark::DoNotOptimize(bareSeal(kFile)); }, 21);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(CryptoPrimitives::toBase64(CryptoPrimitives::aesGcmEncrypt(kKey, kNonce, kFile)));
    report(state, baseline, start);
}

// The object bytes in memory (ciphertext‖tag, no text encoding), both ways.
void BM_FileBytesEncrypt10MiB(benchmark::State& state)
{
    const double baseline = baselineSeconds([&] { benchmark::DoNotOptimize(bareSeal(kFile)); }, 21);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(CryptoPrimitives::aesGcmEncrypt(kKey, kNonce, kFile));
    report(state, baseline, start);
}

void BM_FileBytesDecrypt10MiB(benchmark::State& state)
{
    // Sealed once, outside the loop, so only opening is timed. Both sides go from memory to
    // memory, and no file or text work enters the ratio.
    const QByteArray sealed = bareSeal(kFile);
    const double baseline = baselineSeconds([&] { benchmark::DoNotOptimize(bareOpen(sealed)); }, 21);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(CryptoPrimitives::aesGcmDecrypt(kKey, kNonce, sealed));
    report(state, baseline, start);
}

} // namespace

BENCHMARK(BM_TextEncrypt);
BENCHMARK(BM_TextDecrypt);
BENCHMARK(BM_FileEncrypt10MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileDecrypt10MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileDataEncrypt10MiBBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileBytesEncrypt10MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileBytesDecrypt10MiB)->Unit(benchmark::kMillisecond);
// Supplies main(); no Qt application object is created, and nothing above runs an event loop.
BENCHMARK_MAIN();
