/*
 * Turns a connection kind into its fixed text name; a value outside the enumeration is given as
 * "other", just like Kind::other itself.
 */
#include "platform/connectivity.h"

namespace yorv::platform {

QString Connectivity::nameOf(Kind kind)
{
    switch (kind) {
    case Kind::mobile: return QStringLiteral("mobile");
    case Kind::wifi: return QStringLiteral("wifi");
    case Kind::ethernet: return QStringLiteral("ethernet");
    case Kind::vpn: return QStringLiteral("vpn");
    case Kind::bluetooth: return QStringLiteral("bluetooth");
    case Kind::other: return QStringLiteral("other");
    case Kind::none: return QStringLiteral("none");
    }
    return QStringLiteral("other");
}

} // namespace yorv::platform
