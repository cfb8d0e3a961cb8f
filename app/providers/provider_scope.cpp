/*
 * Provides the process-wide scope and empties a scope on request or at destruction.
 */
#include "providers/provider_scope.h"

ProviderScope& ProviderScope::root()
{
    // Never deleted, so its holders are not torn down during static destruction.
    static ProviderScope* scope = new ProviderScope();
    return *scope;
}

ProviderScope::ProviderScope(QObject* parent) : QObject(parent) {}

ProviderScope::~ProviderScope()
{
    clear();
}

void ProviderScope::clear()
{
    // Auto-disposed members belong to their watchers, so dropping the maps alone would not dispose
    // them.
    for (const auto& store : std::as_const(m_families))
        store->disposeAll();
    m_families.clear();
    m_singles.clear();
}
