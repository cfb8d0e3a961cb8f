/*
 * Keeps registration times and weights in two hashes that are filled and emptied together by name.
 * Registering beyond the threshold triggers a clean-up that forgets stale names, oldest first.
 * Times come from a replaceable clock, so ageing can be tested without waiting.
 */
#include "providers/provider_memory_manager.h"

#include "utils/logger.h"

#include <algorithm>
#include <cmath>

ProviderMemoryManager& ProviderMemoryManager::instance()
{
    static ProviderMemoryManager manager;
    return manager;
}

QDateTime ProviderMemoryManager::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

// Registering a known name renews its time and weight without raising the count. Clean-up starts
// with the 101st distinct name, not the 100th.
void ProviderMemoryManager::registerProvider(const QString& name, int weight)
{
    m_registered.insert(name, now());
    m_weights.insert(name, weight);
    if (m_registered.size() > kCleanupThreshold)
        cleanUp();
}

void ProviderMemoryManager::unregisterProvider(const QString& name)
{
    m_registered.remove(name);
    m_weights.remove(name);
}

QStringList ProviderMemoryManager::getProvidersForCleanup() const
{
    const QDateTime current = now();
    QList<QPair<QDateTime, QString>> stale;
    for (auto it = m_registered.constBegin(); it != m_registered.constEnd(); ++it) {
        // Strictly older than the limit: an age of 1,800,000 ms stays, 1,800,001 ms is stale.
        if (it.value().msecsTo(current) > kStaleAfterSeconds * 1000)
            stale.append({it.value(), it.key()});
    }
    // Pairs sort by time and then by name, so equal times still give a stable order; cleanUp()
    // relies on the oldest being in front.
    std::sort(stale.begin(), stale.end());
    QStringList names;
    for (const auto& entry : stale)
        names.append(entry.second);
    return names;
}

void ProviderMemoryManager::cleanUp()
{
    const QStringList stale = getProvidersForCleanup();
    // More than 20 stale names all go; otherwise the quota is a fifth of the registered names.
    // With 101 registered and 25 stale it is 25; with only 5 stale it is round(20.2) = 20.
    const qsizetype toRemove = stale.size() > 20
                                   ? stale.size()
                                   : static_cast<qsizetype>(std::round(0.2 * m_registered.size()));
    if (toRemove < 1)
        return;
    // The quota can exceed the stale names, as with 20 against 5, so it is capped to keep the
    // index in range and fresh names registered.
    const qsizetype removing = std::min(toRemove, stale.size());
    for (qsizetype i = 0; i < removing; ++i)
        unregisterProvider(stale.at(i));
    Logger::debug(QStringLiteral("🧹 MEMORY: Cleaned up %1 providers").arg(toRemove));
    Logger::debug(QStringLiteral("📊 MEMORY: Active providers: %1").arg(m_registered.size()));
}

std::optional<QDateTime> ProviderMemoryManager::registrationTime(const QString& name) const
{
    const auto it = m_registered.constFind(name);
    if (it == m_registered.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<int> ProviderMemoryManager::weight(const QString& name) const
{
    const auto it = m_weights.constFind(name);
    if (it == m_weights.constEnd())
        return std::nullopt;
    return *it;
}

void ProviderMemoryManager::setClockForTesting(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
}

void ProviderMemoryManager::resetForTesting()
{
    m_registered.clear();
    m_weights.clear();
    m_clock = nullptr;
}
