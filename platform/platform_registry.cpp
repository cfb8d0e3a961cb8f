/*
 * Keeps services by name, with a list beside them for the order of registration; both change under
 * one lock, so they hold the same names.
 */
#include "platform/platform_registry.h"

#include <QMutexLocker>
#include <QStringList>

namespace yorv::platform {

PlatformRegistry& PlatformRegistry::instance()
{
    static PlatformRegistry registry;
    return registry;
}

void PlatformRegistry::provideRaw(const QString& name, std::shared_ptr<void> service)
{
    QMutexLocker lock(&m_mutex);
    // Taken out first, so a name provided again moves to the end instead of being listed twice.
    m_order.removeAll(name);
    if (service) {
        m_services.insert(name, std::move(service));
        m_order.append(name);
    } else {
        m_services.remove(name);
    }
}

std::shared_ptr<void> PlatformRegistry::getRaw(const QString& name) const
{
    QMutexLocker lock(&m_mutex);
    return m_services.value(name);
}

QStringList PlatformRegistry::registeredNames() const
{
    QMutexLocker lock(&m_mutex);
    return m_order;
}

void PlatformRegistry::clear()
{
    QMutexLocker lock(&m_mutex);
    m_services.clear();
    m_order.clear();
}

} // namespace yorv::platform
