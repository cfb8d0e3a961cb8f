#pragma once

#include <QObject>
#include <QUrl>

#include <optional>

namespace yorv::platform {

// Addresses of the application's own scheme that the system hands to it:
// the one it was started with, and those that arrive while it runs.
class AppLinks : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kServiceName = "app_links";

    using QObject::QObject;
    ~AppLinks() override = default;

    // The address the application was started with, if any.
    virtual std::optional<QUrl> initialLink() const = 0;

signals:
    void linkReceived(const QUrl& link);
};

} // namespace yorv::platform
