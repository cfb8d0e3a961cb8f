/*
 * Keeps the entries in one QMap and answers each request from it without suspending, so a task is
 * already finished when the caller receives it and nothing outlives the object.
 */
#include "plugins/secure_storage/in_memory_secure_storage.h"

namespace yorv::plugins {

QCoro::Task<std::optional<QString>> InMemorySecureStorage::read(QString key)
{
    const auto it = m_values.constFind(key);
    // An absent key gives no value, which differs from a key stored with an empty string.
    if (it == m_values.constEnd())
        co_return std::nullopt;
    QString value = it.value();
    co_return value;
}

QCoro::Task<void> InMemorySecureStorage::write(QString key, QString value)
{
    // QMap::insert replaces the value of a key already there.
    m_values.insert(key, value);
    co_return;
}

QCoro::Task<void> InMemorySecureStorage::remove(QString key)
{
    m_values.remove(key);
    co_return;
}

QCoro::Task<QMap<QString, QString>> InMemorySecureStorage::readAll()
{
    // A copy: QCoro moves from an lvalue given to co_return.
    QMap<QString, QString> copy = m_values;
    co_return copy;
}

QCoro::Task<QMap<QString, QString>> InMemorySecureStorage::readWithPrefix(QString prefix)
{
    QMap<QString, QString> found = entriesWithPrefix(m_values, prefix);
    co_return found;
}

QCoro::Task<void> InMemorySecureStorage::removeWithPrefix(QString prefix)
{
    removeEntriesWithPrefix(m_values, prefix);
    co_return;
}

} // namespace yorv::plugins
