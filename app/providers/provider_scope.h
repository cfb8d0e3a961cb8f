#pragma once

#include "providers/provider.h"
#include "providers/state_holder.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <stdexcept>

namespace provider_detail {

struct FamilyStoreBase {
    virtual ~FamilyStoreBase() = default;
    virtual void invalidateAll() = 0;
    virtual void disposeAll() = 0;
};

// Members of one family. Kept-alive members are held here; auto-disposed
// ones only by their watchers, and leave when the last watcher lets go.
template <typename Holder>
struct FamilyStore : FamilyStoreBase, std::enable_shared_from_this<FamilyStore<Holder>> {
    explicit FamilyStore(ProviderLifetime lifetime) : lifetime(lifetime) {}

    std::shared_ptr<Holder> find(const QString& key) const
    {
        if (lifetime == ProviderLifetime::KeepAlive)
            return strong.value(key);
        return weak.value(key).lock();
    }

    std::shared_ptr<Holder> adopt(const QString& key, std::unique_ptr<Holder> made)
    {
        std::weak_ptr<FamilyStore> self = this->shared_from_this();
        std::shared_ptr<Holder> holder(made.release(), [self, key](Holder* gone) {
            if (const auto store = self.lock()) {
                const auto it = store->weak.find(key);
                if (it != store->weak.end() && it->expired())
                    store->weak.erase(it);
            }
            gone->dispose();
            gone->deleteLater(); // it may be inside its own signal
        });
        if (lifetime == ProviderLifetime::KeepAlive)
            strong.insert(key, holder);
        else
            weak.insert(key, holder);
        return holder;
    }

    void invalidateAll() override
    {
        for (const QString& key : keys())
            if (const auto holder = find(key))
                holder->invalidate();
    }

    void disposeAll() override
    {
        for (const QString& key : keys())
            if (const auto holder = find(key))
                holder->dispose();
        strong.clear();
    }

    QList<QString> keys() const
    {
        return lifetime == ProviderLifetime::KeepAlive ? strong.keys() : weak.keys();
    }

    ProviderLifetime lifetime;
    QHash<QString, std::shared_ptr<Holder>> strong;
    QHash<QString, std::weak_ptr<Holder>> weak;
};

} // namespace provider_detail

// A scope of state holders; the application has one root scope. Watching a
// provider makes its holder on first use; the returned handle keeps an
// auto-disposed holder alive. Everything runs on the interface thread.
class ProviderScope : public QObject {
    Q_OBJECT

public:
    static ProviderScope& root();

    explicit ProviderScope(QObject* parent = nullptr);
    ~ProviderScope() override;

    template <typename Holder>
    std::shared_ptr<Holder> watch(const Provider<Holder>& provider)
    {
        std::shared_ptr<void>& slot = m_singles[&provider];
        if (!slot) {
            const auto overridden = m_overrides.constFind(&provider);
            std::unique_ptr<Holder> made =
                overridden != m_overrides.constEnd()
                    ? (*std::static_pointer_cast<typename Provider<Holder>::Factory>(*overridden))(*this)
                    : provider.factory()(*this);
            slot = std::shared_ptr<Holder>(made.release(), [](Holder* gone) {
                gone->dispose();
                gone->deleteLater();
            });
        }
        return std::static_pointer_cast<Holder>(slot);
    }

    template <typename Holder>
    Holder& read(const Provider<Holder>& provider)
    {
        return *watch(provider);
    }

    template <typename Holder>
    std::shared_ptr<Holder> watch(const ProviderFamily<Holder>& family, const QString& key)
    {
        auto store = familyStore(family);
        if (auto existing = store->find(key))
            return existing;
        return store->adopt(key, family.factory()(*this, key));
    }

    // The live member of a family for that key, without watching it.
    template <typename Holder>
    std::shared_ptr<Holder> peek(const ProviderFamily<Holder>& family, const QString& key) const
    {
        const auto it = m_families.constFind(&family);
        if (it == m_families.constEnd())
            return nullptr;
        return std::static_pointer_cast<provider_detail::FamilyStore<Holder>>(*it)->find(key);
    }

    template <typename Holder>
    bool exists(const Provider<Holder>& provider) const
    {
        return m_singles.contains(&provider);
    }

    template <typename Holder>
    void invalidate(const Provider<Holder>& provider)
    {
        const auto it = m_singles.constFind(&provider);
        if (it != m_singles.constEnd())
            std::static_pointer_cast<Holder>(*it)->invalidate();
    }

    // Every live member of the family.
    template <typename Holder>
    void invalidate(const ProviderFamily<Holder>& family)
    {
        const auto it = m_families.constFind(&family);
        if (it != m_families.constEnd())
            (*it)->invalidateAll();
    }

    template <typename Holder>
    void invalidate(const ProviderFamily<Holder>& family, const QString& key)
    {
        if (const auto holder = peek(family, key))
            holder->invalidate();
    }

    // Replaces how a provider's holder is made in this scope (tests, and
    // contexts with their own database). Set before the first watch.
    template <typename Holder>
    void overrideWith(const Provider<Holder>& provider, typename Provider<Holder>::Factory factory)
    {
        m_overrides.insert(&provider,
                           std::make_shared<typename Provider<Holder>::Factory>(std::move(factory)));
    }

    // Drops every holder of the scope.
    void clear();

private:
    template <typename Holder>
    std::shared_ptr<provider_detail::FamilyStore<Holder>> familyStore(const ProviderFamily<Holder>& family)
    {
        std::shared_ptr<provider_detail::FamilyStoreBase>& slot = m_families[&family];
        if (!slot)
            slot = std::make_shared<provider_detail::FamilyStore<Holder>>(family.lifetime());
        return std::static_pointer_cast<provider_detail::FamilyStore<Holder>>(slot);
    }

    QHash<const void*, std::shared_ptr<void>> m_singles;
    QHash<const void*, std::shared_ptr<void>> m_overrides;
    QHash<const void*, std::shared_ptr<provider_detail::FamilyStoreBase>> m_families;
};

// A caller's handle on a scope, tied to the caller's own object (a screen):
// once that object is gone, using the handle fails.
class ProviderRef {
public:
    explicit ProviderRef(ProviderScope& scope, QObject* owner = nullptr)
        : m_scope(&scope), m_owner(owner), m_hasOwner(owner != nullptr)
    {
    }

    // Throws std::runtime_error when the scope or the owning object is gone.
    ProviderScope& scope() const
    {
        if (!m_scope || (m_hasOwner && !m_owner))
            throw std::runtime_error("The state scope of the calling screen is gone");
        return *m_scope;
    }

private:
    QPointer<ProviderScope> m_scope;
    QPointer<QObject> m_owner;
    bool m_hasOwner;
};
