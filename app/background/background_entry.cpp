// The entry of a background run: serves the wake-up messages it is given,
// all at once as a push service delivers them, with this process's own
// backend client, database connection and notification service, then
// returns (once the downloads it started have finished, when it drives the
// data folder's transfers). Arguments: per message "--push-wake" and its data map as a JSON
// object, optionally preceded by "--message-id" and the push message's id.

#include "background/background_push_handler.h"
#include "background/background_transfers.h"
#include "services/store/database_service.h"
#include "utils/logger.h"

#include <QCoroTask>
#include <QJsonDocument>
#include <QJsonObject>

#include <vector>

namespace {

struct WakeUp {
    QString messageId;
    QVariantMap data;
};

QCoro::Task<void> serveAll(QList<WakeUp> wakeUps)
{
    co_await BackgroundTransfers::setUp();
    BackgroundPushHandler handler(DatabaseService::instance());
    std::vector<QCoro::Task<void>> running;
    for (const WakeUp& wakeUp : wakeUps)
        running.push_back(handler.handle(wakeUp.messageId, wakeUp.data));
    for (QCoro::Task<void>& task : running)
        co_await std::move(task);
    // The downloads it started are decrypted and acknowledged before it
    // ends; a run that did not drive waits until the driver took its
    // downloads, or drives them itself once the transfers are free.
    co_await BackgroundTransfers::waitForDownloads();
    // Its transfers stop before the queue is free for another process.
    co_await BackgroundTransfers::end();
}

} // namespace

extern "C" __attribute__((visibility("default"))) int yorvBackgroundPushMain(int argc, char** argv)
{
    QList<WakeUp> wakeUps;
    QString messageId;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString option = QString::fromUtf8(argv[i]);
        const QString value = QString::fromUtf8(argv[i + 1]);
        if (option == QLatin1String("--message-id")) {
            messageId = value;
        } else if (option == QLatin1String("--push-wake")) {
            QJsonParseError error{};
            const QJsonDocument document = QJsonDocument::fromJson(value.toUtf8(), &error);
            if (error.error != QJsonParseError::NoError || !document.isObject()) {
                Logger::error(QStringLiteral("❌ Background handler error: the wake-up data is not a JSON object"));
                continue;
            }
            wakeUps.append(WakeUp{std::exchange(messageId, QString()), document.object().toVariantMap()});
        }
    }
    QCoro::waitFor(serveAll(wakeUps));
    return wakeUps.isEmpty() ? 2 : 0;
}
