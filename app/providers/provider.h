#pragma once

#include <QString>

#include <functional>
#include <memory>

class ProviderScope;

// How long the holders of a provider live in their scope.
enum class ProviderLifetime {
    KeepAlive,   // until the scope goes
    AutoDispose, // until nobody watches it any more
};

// Describes one state holder of a scope: its name and how it is made. The
// scope makes the holder on first use and keys it by this descriptor.
template <typename Holder>
class Provider {
public:
    using Factory = std::function<std::unique_ptr<Holder>(ProviderScope& scope)>;

    Provider(const char* name, Factory factory) : m_name(QString::fromLatin1(name)), m_factory(std::move(factory)) {}
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    const QString& name() const { return m_name; }
    const Factory& factory() const { return m_factory; }

private:
    QString m_name;
    Factory m_factory;
};

// Describes a family of state holders, one per key.
template <typename Holder>
class ProviderFamily {
public:
    using Factory = std::function<std::unique_ptr<Holder>(ProviderScope& scope, const QString& key)>;

    ProviderFamily(const char* name, ProviderLifetime lifetime, Factory factory)
        : m_name(QString::fromLatin1(name)), m_lifetime(lifetime), m_factory(std::move(factory))
    {
    }
    ProviderFamily(const ProviderFamily&) = delete;
    ProviderFamily& operator=(const ProviderFamily&) = delete;

    const QString& name() const { return m_name; }
    ProviderLifetime lifetime() const { return m_lifetime; }
    const Factory& factory() const { return m_factory; }

private:
    QString m_name;
    ProviderLifetime m_lifetime;
    Factory m_factory;
};
