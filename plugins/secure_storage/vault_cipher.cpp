/*
 * Encrypts and authenticates byte arrays with AES-256-GCM through OpenSSL's EVP interface, and
 * draws random bytes. seal() and open() each take a fresh context from newContext() and feed it
 * the key and nonce, then the associated data, then the text. Nothing is kept between calls, so
 * open() must be given the same key, nonce and associated data as seal(). Failed sealing throws,
 * while data that does not verify makes open() return false.
 */
#include "plugins/secure_storage/vault_cipher.h"

#include "platform/platform_error.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace yorv::plugins::vault {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newContext()
{
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        throw platform::PlatformError("Secure storage: cipher context unavailable");
    return ctx;
}

const unsigned char* bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

} // namespace

QByteArray seal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plain,
                const QByteArray& associatedData)
{
    auto ctx = newContext();
    // GCM keeps the text's length: 100 bytes of plain text give 116, with the tag at offset 100.
    QByteArray out(plain.size() + kTagSize, Qt::Uninitialized);
    auto* outPtr = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    // Two init calls, because the nonce length has to be set after the cipher is chosen and before
    // the nonce is read.
    bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
              && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce.size(), nullptr) == 1
              && EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1;
    // A null output marks the data as authenticated only; it must go in before the text.
    if (ok && !associatedData.isEmpty())
        ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(associatedData), associatedData.size()) == 1;
    if (ok && !plain.isEmpty())
        ok = EVP_EncryptUpdate(ctx.get(), outPtr, &len, bytes(plain), plain.size()) == 1;
    int finalLen = 0;
    // The tag exists only once the final call has succeeded.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), outPtr + plain.size(), &finalLen) == 1
         && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, outPtr + plain.size()) == 1;
    if (!ok)
        throw platform::PlatformError("Secure storage: encryption failed");
    return out;
}

bool open(const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed,
          const QByteArray& associatedData, QByteArray& plain)
{
    // Exactly 16 bytes pass: a tag over an empty text.
    if (sealed.size() < kTagSize || key.size() != 32 || nonce.size() != kNonceSize)
        return false;
    const int textSize = sealed.size() - kTagSize;
    auto ctx = newContext();
    QByteArray out(textSize, Qt::Uninitialized);
    auto* outPtr = reinterpret_cast<unsigned char*>(out.data());
    QByteArray tag = sealed.right(kTagSize);
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
              && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce.size(), nullptr) == 1
              && EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1;
    if (ok && !associatedData.isEmpty())
        ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(associatedData), associatedData.size()) == 1;
    if (ok && textSize > 0)
        ok = EVP_DecryptUpdate(ctx.get(), outPtr, &len, bytes(sealed), textSize) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
    int finalLen = 0;
    // The final call checks the tag; until it succeeds the decrypted bytes are unverified, so
    // `plain` is left untouched on failure.
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), outPtr + textSize, &finalLen) == 1;
    if (!ok)
        return false;
    plain = std::move(out);
    return true;
}

QByteArray randomBytes(int count)
{
    QByteArray out(count, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1)
        throw platform::PlatformError("Secure storage: no random source");
    return out;
}

} // namespace yorv::plugins::vault
