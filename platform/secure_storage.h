#pragma once

#include <QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace yorv::platform {

// String values kept encrypted for the current user. Failures throw
// PlatformError; values are never kept in the clear.
class SecureStorage {
public:
    static constexpr const char* kServiceName = "secure_storage";
    virtual ~SecureStorage() = default;

    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
    virtual QCoro::Task<QMap<QString, QString>> readAll() = 0;
    // Writes every one of the entries in one change of the store. By default
    // one write at a time.
    virtual QCoro::Task<void> writeAll(QMap<QString, QString> entries)
    {
        for (auto it = entries.cbegin(); it != entries.cend(); ++it)
            co_await write(it.key(), it.value());
    }
    // Writes the entries within a short while, in one change of the store
    // with whatever else changes meanwhile; for values that can be had again
    // (one lost to a crash before it lands costs only its making again).
    // Completes once they are written. By default at once, as writeAll.
    virtual QCoro::Task<void> writeAllSoon(QMap<QString, QString> entries) { co_await writeAll(std::move(entries)); }
    // Removes every one of the keys in one change of the store (a burst of
    // removals rewrites the store once). By default one removal at a time.
    virtual QCoro::Task<void> removeAll(QStringList keys)
    {
        for (const QString& key : keys)
            co_await remove(key);
    }
    // The entries whose keys begin with the prefix. Keys are kept in order,
    // so a store finds them as one range, without going over the others.
    // By default picked out of readAll.
    virtual QCoro::Task<QMap<QString, QString>> readWithPrefix(QString prefix)
    {
        const QMap<QString, QString> all = co_await readAll();
        co_return entriesWithPrefix(all, prefix);
    }
    // Removes every entry whose key begins with the prefix, in one change of
    // the store. By default those readWithPrefix finds, with removeAll.
    virtual QCoro::Task<void> removeWithPrefix(QString prefix)
    {
        const QMap<QString, QString> found = co_await readWithPrefix(prefix);
        if (!found.isEmpty())
            co_await removeAll(found.keys());
    }

    // The range of the sorted entries whose keys begin with the prefix.
    static QMap<QString, QString> entriesWithPrefix(const QMap<QString, QString>& entries, const QString& prefix)
    {
        QMap<QString, QString> found;
        for (auto it = entries.lowerBound(prefix); it != entries.cend() && it.key().startsWith(prefix); ++it)
            found.insert(found.cend(), it.key(), it.value());
        return found;
    }
    // Removes that range; answers how many entries went. Entries shared
    // with another copy are copied only when something goes.
    static int removeEntriesWithPrefix(QMap<QString, QString>& entries, const QString& prefix)
    {
        const auto first = std::as_const(entries).lowerBound(prefix);
        if (first == entries.cend() || !first.key().startsWith(prefix))
            return 0;
        int removed = 0;
        for (auto it = entries.lowerBound(prefix); it != entries.end() && it.key().startsWith(prefix); ++removed)
            it = entries.erase(it);
        return removed;
    }
};

} // namespace yorv::platform
