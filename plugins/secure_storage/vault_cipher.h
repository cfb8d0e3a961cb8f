#pragma once

#include <QByteArray>

namespace yorv::plugins::vault {

inline constexpr int kNonceSize = 12;
inline constexpr int kTagSize = 16;

// AES-256-GCM; the output is ciphertext followed by the 16-byte tag.
QByteArray seal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plain,
                const QByteArray& associatedData);
// Empty optional-like result: returns false when the tag does not verify.
bool open(const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed,
          const QByteArray& associatedData, QByteArray& plain);
QByteArray randomBytes(int count);

} // namespace yorv::plugins::vault
