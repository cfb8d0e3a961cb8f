/*
 * Translates Qt's reachability and transport medium into the program's connection kinds. The
 * constructor loads a backend and connects its two change signals to publish(), which asks
 * current() for the state at that moment and emits it. No state is kept besides whether a backend
 * was loaded.
 */
#include "plugins/connectivity/network_connectivity.h"

#include <QNetworkInformation>

namespace yorv::plugins {

namespace {

using Kind = platform::Connectivity::Kind;

Kind kindOfMedium(QNetworkInformation::TransportMedium medium)
{
    switch (medium) {
    case QNetworkInformation::TransportMedium::Ethernet: return Kind::ethernet;
    case QNetworkInformation::TransportMedium::Cellular: return Kind::mobile;
    case QNetworkInformation::TransportMedium::WiFi: return Kind::wifi;
    case QNetworkInformation::TransportMedium::Bluetooth: return Kind::bluetooth;
    case QNetworkInformation::TransportMedium::Unknown:
        // A reachable desktop that does not name its medium is most often
        // wired; reporting "other" would read as offline.
        return Kind::ethernet;
    }
    // Reached only by a value outside the listed ones, and treated like Unknown.
    return Kind::ethernet;
}

} // namespace

NetworkConnectivity::NetworkConnectivity(QObject* parent) : Connectivity(parent)
{
    // Must come before instance(), which returns null until a backend is loaded. Only reachability
    // is demanded, so the medium may remain unknown.
    m_hasBackend = QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    QNetworkInformation* info = QNetworkInformation::instance();
    if (!m_hasBackend || !info)
        return;
    connect(info, &QNetworkInformation::reachabilityChanged, this, &NetworkConnectivity::publish);
    connect(info, &QNetworkInformation::transportMediumChanged, this, &NetworkConnectivity::publish);
}

QList<platform::Connectivity::Kind> NetworkConnectivity::current() const
{
    const QNetworkInformation* info = QNetworkInformation::instance();
    if (!m_hasBackend || !info)
        return {Kind::ethernet};
    switch (info->reachability()) {
    case QNetworkInformation::Reachability::Disconnected: return {Kind::none};
    // Only a definite Disconnected counts as offline. A network that reaches just the local site
    // over WiFi, for example, still yields wifi.
    case QNetworkInformation::Reachability::Unknown:
    case QNetworkInformation::Reachability::Local:
    case QNetworkInformation::Reachability::Site:
    case QNetworkInformation::Reachability::Online: break;
    }
    return {kindOfMedium(info->transportMedium())};
}

// Both signals end here, so a switch of network that changes both values can emit the same list
// twice.
void NetworkConnectivity::publish()
{
    emit changed(current());
}

std::shared_ptr<platform::Connectivity> createSystemConnectivity()
{
    return std::make_shared<NetworkConnectivity>();
}

} // namespace yorv::plugins
