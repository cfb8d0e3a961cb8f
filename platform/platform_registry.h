#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

#include <memory>

namespace yorv::platform {

// The channel between the application code and the native plugins: the host
// registers each service under its name, the application looks it up.
// Every service interface names itself with a static kServiceName.
class PlatformRegistry {
public:
    static PlatformRegistry& instance();

    template <typename Service>
    void provide(std::shared_ptr<Service> service)
    {
        provideRaw(QString::fromLatin1(Service::kServiceName), std::move(service));
    }

    // The registered service, or null when no plugin provides it here.
    template <typename Service>
    std::shared_ptr<Service> get() const
    {
        return std::static_pointer_cast<Service>(getRaw(QString::fromLatin1(Service::kServiceName)));
    }

    template <typename Service>
    void remove()
    {
        provideRaw(QString::fromLatin1(Service::kServiceName), nullptr);
    }

    QStringList registeredNames() const;
    void clear();

private:
    void provideRaw(const QString& name, std::shared_ptr<void> service);
    std::shared_ptr<void> getRaw(const QString& name) const;

    mutable QMutex m_mutex;
    QHash<QString, std::shared_ptr<void>> m_services;
    QStringList m_order;
};

} // namespace yorv::platform
