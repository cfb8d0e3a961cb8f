/*
 * Collects pending changes to the vault's entries and replays them later on a map of stored
 * entries. Removed prefixes and single keys are held apart: the prefixes are applied first and the
 * keys after them, so a key set after its range was removed survives. This holds because removing
 * a prefix also drops the earlier changes to keys in that range.
 */
#include "plugins/secure_storage/vault_changes.h"

#include "platform/secure_storage.h"

#include <algorithm>

namespace yorv::plugins {

void VaultChanges::set(const QString& key, const QString& value) { m_keys.insert(key, value); }

void VaultChanges::setAll(const Entries& values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        set(it.key(), it.value());
}

void VaultChanges::remove(const QString& key) { m_keys.insert(key, std::nullopt); }

void VaultChanges::removeWithPrefix(const QString& prefix)
{
    // What was set in the range before goes with it; the stored entries of
    // the range go when the changes are applied.
    for (auto it = m_keys.lowerBound(prefix); it != m_keys.end() && it.key().startsWith(prefix);)
        it = m_keys.erase(it);
    // A prefix inside one already recorded adds nothing: after "a.", "a.b." is not stored.
    if (!removesByPrefix(prefix))
        m_removedPrefixes.append(prefix);
}

bool VaultChanges::removesByPrefix(const QString& key) const
{
    return std::any_of(m_removedPrefixes.cbegin(), m_removedPrefixes.cend(),
                       [&key](const QString& prefix) { return key.startsWith(prefix); });
}

std::optional<std::optional<QString>> VaultChanges::lookUp(const QString& key) const
{
    // The outer optional is empty when no change touches the key, the inner one when the key is
    // removed. The key's own change is looked up first, since it is newer than a removed prefix
    // that covers it.
    if (const auto it = m_keys.constFind(key); it != m_keys.cend())
        return it.value();
    if (removesByPrefix(key))
        return std::optional<QString>();
    return std::nullopt;
}

bool VaultChanges::applyTo(Entries& entries, const QString& within) const
{
    bool changed = false;
    for (const QString& prefix : m_removedPrefixes) {
        // Only the part of the range that lies within `within`.
        const QString range = prefix.startsWith(within) ? prefix : within;
        if (!range.startsWith(prefix))
            continue;
        // The removal stands left of || so that it runs even when `changed` is already true.
        changed = platform::SecureStorage::removeEntriesWithPrefix(entries, range) > 0 || changed;
    }
    for (auto it = m_keys.lowerBound(within); it != m_keys.cend() && it.key().startsWith(within); ++it) {
        const auto stored = std::as_const(entries).constFind(it.key());
        if (!it.value()) {
            if (stored != entries.cend()) {
                entries.remove(it.key());
                changed = true;
            }
        } else if (stored == entries.cend() || stored.value() != *it.value()) {
            entries.insert(it.key(), *it.value());
            changed = true;
        }
    }
    return changed;
}

bool VaultChanges::wouldChange(const Entries& entries) const
{
    // A stored key under a removed prefix counts as a change even if the same value was set again
    // afterwards, which agrees with what applyTo() returns.
    for (const QString& prefix : m_removedPrefixes)
        if (const auto first = entries.lowerBound(prefix); first != entries.cend() && first.key().startsWith(prefix))
            return true;
    for (auto it = m_keys.cbegin(); it != m_keys.cend(); ++it) {
        const auto stored = entries.constFind(it.key());
        if (it.value() ? stored == entries.cend() || stored.value() != *it.value() : stored != entries.cend())
            return true;
    }
    return false;
}

} // namespace yorv::plugins
