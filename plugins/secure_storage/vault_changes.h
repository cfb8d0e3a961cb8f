#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace yorv::plugins {

// Changes to a vault's entries that are not written yet, kept as what they
// do rather than as a changed copy of the entries: each key set or removed,
// and the ranges of keys removed by prefix. Recording a change and looking
// a key up cost the change's size, not the vault's, so a vault of
// thousands of entries is not copied for every change made or read.
//
// Applied in order, a change to a key after a range removal stands, and a
// range removal takes back what was set in its range before it; the ranges
// are applied first and the keys after, which gives the same entries.
class VaultChanges {
public:
    using Entries = QMap<QString, QString>;

    void set(const QString& key, const QString& value);
    void setAll(const Entries& values);
    void remove(const QString& key);
    void removeWithPrefix(const QString& prefix);
    bool isEmpty() const { return m_keys.isEmpty() && m_removedPrefixes.isEmpty(); }

    // What the changes make of the key: its value, or none for a key they
    // remove; not known (the outer none) when they leave the key alone.
    std::optional<std::optional<QString>> lookUp(const QString& key) const;

    // Makes the changes to the entries, to those whose keys begin with
    // `within` only when it is given; true when they changed anything.
    // Entries shared with another copy are copied only when something
    // changes.
    bool applyTo(Entries& entries, const QString& within = QString()) const;
    // Whether applyTo() would change the entries (without changing them).
    bool wouldChange(const Entries& entries) const;
    // Each entry the entries hold with the changes made, in key order, as
    // visit(key, value): without a changed copy of them.
    template <typename Visit>
    void forEachApplied(const Entries& entries, Visit visit) const;

private:
    bool removesByPrefix(const QString& key) const;

    // Each key's new value, or none for a key removed.
    QMap<QString, std::optional<QString>> m_keys;
    QStringList m_removedPrefixes;
};

template <typename Visit>
void VaultChanges::forEachApplied(const Entries& entries, Visit visit) const
{
    auto stored = entries.cbegin();
    auto changed = m_keys.cbegin();
    while (stored != entries.cend() || changed != m_keys.cend()) {
        if (changed == m_keys.cend() || (stored != entries.cend() && stored.key() < changed.key())) {
            if (!removesByPrefix(stored.key()))
                visit(stored.key(), stored.value());
            ++stored;
            continue;
        }
        // A key changed: set over what was stored, or gone.
        if (stored != entries.cend() && stored.key() == changed.key())
            ++stored;
        if (changed.value())
            visit(changed.key(), *changed.value());
        ++changed;
    }
}

} // namespace yorv::plugins
