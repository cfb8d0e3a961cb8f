/*
 * Asks the desktop's screen saver over D-Bus to stay off, and takes the request back when the hold
 * is destroyed. The request is sent asynchronously, so the hold and the handler of its reply share
 * one record that either may outlive. Whichever comes last sends the release: the destructor if
 * the cookie is already known, otherwise the reply handler when it finds the hold gone.
 */
#include "plugins/wake_lock/screen_saver_wake_lock.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMetaObject>

#include <optional>

namespace yorv::plugins {

namespace {

// What one hold knows, shared with the answer that may come after it went.
struct Inhibition {
    // A copy of the connection handle, so the release can still be sent after the hold is gone.
    QDBusConnection bus;
    // Empty until the service grants the request, and empty for good if it refuses.
    std::optional<uint> cookie;
    bool released = false;
};

void uninhibit(const Inhibition& inhibition)
{
    // Without a cookie there is nothing to give back yet; if the answer is still on its way, the
    // reply handler calls this again.
    if (!inhibition.cookie)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(ScreenSaverWakeLock::kService),
                                                       QString::fromLatin1(ScreenSaverWakeLock::kPath),
                                                       QString::fromLatin1(ScreenSaverWakeLock::kInterface),
                                                       QStringLiteral("UnInhibit"));
    call << *inhibition.cookie;
    inhibition.bus.send(call);
}

class ScreenSaverHold final : public platform::WakeLock::Hold {
public:
    ScreenSaverHold(const QDBusConnection& bus, const QString& appName, const QString& reason,
                    platform::WakeLock::Refused refused)
        : m_inhibition(std::make_shared<Inhibition>(Inhibition{bus, std::nullopt, false}))
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(ScreenSaverWakeLock::kService),
                                                           QString::fromLatin1(ScreenSaverWakeLock::kPath),
                                                           QString::fromLatin1(ScreenSaverWakeLock::kInterface),
                                                           QStringLiteral("Inhibit"));
        call << appName << reason;
        auto* watcher = new QDBusPendingCallWatcher(m_inhibition->bus.asyncCall(call));
        // Captures the shared record and not the hold itself, which may be destroyed before the
        // reply arrives.
        auto answered = [inhibition = m_inhibition, refused = std::move(refused)](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            const QDBusPendingReply<uint> reply = *done;
            if (reply.isError()) {
                if (refused && !inhibition->released)
                    refused(reply.error().message());
                return;
            }
            inhibition->cookie = reply.value();
            // The destructor ran before the cookie was known and could send nothing, so the
            // release falls to this handler.
            if (inhibition->released)
                uninhibit(*inhibition);
        };
        // A call that could not even be sent (no bus) is finished already and
        // tells nobody: its answer is taken on the next turn of the loop.
        if (watcher->isFinished())
            QMetaObject::invokeMethod(watcher, [watcher, answered] { answered(watcher); }, Qt::QueuedConnection);
        else
            QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, answered);
    }

    ~ScreenSaverHold() override
    {
        // The flag serves a reply still to come, the call below a cookie that has already arrived.
        m_inhibition->released = true;
        uninhibit(*m_inhibition);
    }

private:
    std::shared_ptr<Inhibition> m_inhibition;
};

} // namespace

ScreenSaverWakeLock::ScreenSaverWakeLock(QDBusConnection bus, QString appName)
    : m_bus(std::move(bus)), m_appName(std::move(appName))
{
}

std::unique_ptr<platform::WakeLock::Hold> ScreenSaverWakeLock::keepScreenOn(const QString& reason, Refused refused)
{
    return std::make_unique<ScreenSaverHold>(m_bus, m_appName, reason, std::move(refused));
}

std::shared_ptr<platform::WakeLock> createSystemWakeLock()
{
    return std::make_shared<ScreenSaverWakeLock>(QDBusConnection::sessionBus());
}

} // namespace yorv::plugins
