#pragma once

#include <QByteArray>
#include <QCoroTask>

namespace yorv::plugins {

// Where the vault's 32-byte master key lives. Implementations throw
// platform::PlatformError with a clear text when the key cannot be had.
class MasterKeySource {
public:
    static constexpr int kKeySize = 32;
    virtual ~MasterKeySource() = default;

    // The stored key. When none is stored yet and createIfMissing is true, a
    // new random key is made and stored first; otherwise that is an error.
    virtual QCoro::Task<QByteArray> loadKey(bool createIfMissing) = 0;
};

} // namespace yorv::plugins
