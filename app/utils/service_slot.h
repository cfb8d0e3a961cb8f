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

    // fallback makes the do-nothing service used while none is installed.
    explicit ServiceSlot(const char* serviceName, Factory fallback = {})
        : m_name(serviceName), m_fallback(std::move(fallback))
    {
    }

    // The instance, made on first use; the do-nothing one while nothing is
    // installed; throws only when there is neither.
    std::shared_ptr<Service> get()
    {
        if (!m_instance && m_factory)
            m_instance = m_factory();
        if (m_instance)
            return m_instance;
        if (m_fallback) {
            if (!m_absent)
                m_absent = m_fallback();
            return m_absent;
        }
        throw std::runtime_error(std::string("No ") + m_name + " is installed");
    }

    bool hasInstance() const { return m_instance != nullptr || m_factory != nullptr; }
    void set(std::shared_ptr<Service> instance) { m_instance = std::move(instance); }
    void setFactory(Factory factory) { m_factory = std::move(factory); }
    // Drops the instance; the next use makes a new one from the factory.
    void renew() { m_instance.reset(); }

private:
    const char* m_name;
    Factory m_factory;
    Factory m_fallback;
    std::shared_ptr<Service> m_instance;
    std::shared_ptr<Service> m_absent;
};
