#pragma once

#include <QList>
#include <QObject>
#include <QString>

namespace yorv::platform {

// The machine's current network connections and their changes. Each event
// lists every connection kind present now; [none] means offline.
class Connectivity : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kServiceName = "connectivity";

    enum class Kind { mobile, wifi, ethernet, vpn, bluetooth, other, none };
    Q_ENUM(Kind)

    using QObject::QObject;
    ~Connectivity() override = default;

    virtual QList<Kind> current() const = 0;

    static QString nameOf(Kind kind);

signals:
    void changed(const QList<yorv::platform::Connectivity::Kind>& kinds);
};

} // namespace yorv::platform
