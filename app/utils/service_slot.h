#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

// Holds the process's one instance of a service that another part of the
// application implements: it is made on first use by the installed factory,
// or installed directly, and can be renewed.
template <typename Service>
class ServiceSlot {
public:
    using Factory = std::function<std::shared_ptr<Service>()>;

    explicit ServiceSlot(const char* serviceName) : m_name(serviceName) {}

    // The instance, made on first use; throws when nothing was installed.
    std::shared_ptr<Service> get()
    {
        if (!m_instance && m_factory)
            m_instance = m_factory();
        if (!m_instance)
            throw std::runtime_error(std::string("No ") + m_name + " is installed");
        return m_instance;
    }

    bool hasInstance() const { return m_instance != nullptr || m_factory != nullptr; }
    void set(std::shared_ptr<Service> instance) { m_instance = std::move(instance); }
    void setFactory(Factory factory) { m_factory = std::move(factory); }
    // Drops the instance; the next use makes a new one from the factory.
    void renew() { m_instance.reset(); }

private:
    const char* m_name;
    Factory m_factory;
    std::shared_ptr<Service> m_instance;
};
