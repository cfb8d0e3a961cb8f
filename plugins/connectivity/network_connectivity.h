#pragma once

#include "platform/connectivity.h"

#include <memory>

namespace yorv::plugins {

// Connectivity from Qt's network information backend (NetworkManager on
// Linux). Without a backend it reports one Ethernet connection and never
// changes, so that a machine we cannot observe is not treated as offline.
class NetworkConnectivity final : public platform::Connectivity {
    Q_OBJECT

public:
    explicit NetworkConnectivity(QObject* parent = nullptr);
    QList<Kind> current() const override;

    bool hasBackend() const { return m_hasBackend; }

private:
    void publish();

    bool m_hasBackend = false;
};

std::shared_ptr<platform::Connectivity> createSystemConnectivity();

} // namespace yorv::plugins
