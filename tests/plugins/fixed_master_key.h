#pragma once

#include "plugins/secure_storage/master_key_source.h"

namespace yorv::test {

// A master key held in memory, so that vault tests need no keychain.
class FixedMasterKey final : public plugins::MasterKeySource {
public:
    explicit FixedMasterKey(QByteArray key) : m_key(std::move(key)) {}
    QCoro::Task<QByteArray> loadKey(bool) override
    {
        ++loads;
        QByteArray copy = m_key;  // QCoro moves from a co_returned lvalue
        co_return copy;
    }
    int loads = 0;

private:
    QByteArray m_key;
};

} // namespace yorv::test
