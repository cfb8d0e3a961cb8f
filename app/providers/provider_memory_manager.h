#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Registry of the state holders alive, by name and latest registration time,
// with a clean-up rule that forgets stale names. It never disposes a holder.
class ProviderMemoryManager {
public:
    static constexpr int kCleanupThreshold = 100;
    static constexpr qint64 kStaleAfterSeconds = 1800;

    static ProviderMemoryManager& instance();

    void registerProvider(const QString& name, int weight);
    void unregisterProvider(const QString& name);
    // Names registered more than 30 minutes ago, oldest first.
    QStringList getProvidersForCleanup() const;

    bool isRegistered(const QString& name) const { return m_registered.contains(name); }
    std::optional<QDateTime> registrationTime(const QString& name) const;
    std::optional<int> weight(const QString& name) const;
    qsizetype count() const { return m_registered.size(); }

    // For tests: the clock that stamps registrations, and a clean slate.
    void setClockForTesting(std::function<QDateTime()> clock);
    void resetForTesting();

private:
    ProviderMemoryManager() = default;
    void cleanUp();
    QDateTime now() const;

    QHash<QString, QDateTime> m_registered;
    QHash<QString, int> m_weights;
    std::function<QDateTime()> m_clock;
};
