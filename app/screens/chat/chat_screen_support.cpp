#include "screens/chat/chat_screen_support.h"

#include "providers/database_provider.h"
#include "providers/message_service_provider.h"
#include "utils/logger.h"
#include "utils/owned_files.h"
#include "utils/uuid.h"

#include <QSet>
#include <QStringList>

namespace chat_screen_detail {

namespace {

int g_running = 0;

struct Counted {
    Counted() { ++g_running; }
    ~Counted() { --g_running; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

QCoro::Task<void> counted(QCoro::Task<void> task)
{
    Counted guard;
    try {
        co_await std::move(task);
    } catch (...) {
        Logger::error(QStringLiteral("❌ CHAT SCREEN: Background step failed: ") + errorText(std::current_exception()));
    }
}

// ".enc" in place of a known media extension (lower case only).
std::optional<QString> encryptedTwin(const QString& path)
{
    static const QStringList extensions{QStringLiteral(".jpg"), QStringLiteral(".png"),  QStringLiteral(".mp4"),
                                        QStringLiteral(".m4a"), QStringLiteral(".pdf"),  QStringLiteral(".doc"),
                                        QStringLiteral(".docx")};
    for (const QString& extension : extensions)
        if (path.endsWith(extension))
            return path.left(path.size() - extension.size()) + QStringLiteral(".enc");
    return std::nullopt;
}

void deletePhysicalFile(const QString& path)
{
    QString error;
    if (OwnedFiles::deleteIfOwned(path, &error) == OwnedFiles::Outcome::Failed)
        Logger::debug(QStringLiteral("❌ Error deleting file ") + path + QStringLiteral(": ") + error);
}

} // namespace

QString errorText(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

DatabaseService& databaseService()
{
    return ProviderScope::root().read(databaseProvider).service();
}

std::shared_ptr<MessageService> messageService()
{
    return ProviderScope::root().read(messageServiceProvider).service();
}

QString draftKey(const std::optional<QString>& conversationId, const std::optional<QString>& contactId)
{
    if (conversationId)
        return *conversationId;
    return QStringLiteral("contact:") + contactId.value_or(QString());
}

void track(QCoro::Task<void>&& task)
{
    QCoro::Task<void> running = counted(std::move(task));
    Q_UNUSED(running);
}

int runningTasks()
{
    return g_running;
}

void deleteMessageFiles(const Message& message)
{
    QStringList paths;
    const QString mediaPath = message.mediaPath.value_or(QString());
    if (!mediaPath.isEmpty())
        paths.append(mediaPath);
    if (!message.videoThumbnailPath.value_or(QString()).isEmpty())
        paths.append(*message.videoThumbnailPath);
    if (!mediaPath.isEmpty()) {
        if (const std::optional<QString> twin = encryptedTwin(mediaPath); twin && *twin != mediaPath)
            paths.append(*twin);
        paths.append(mediaPath + QStringLiteral(".enc"));
    }
    if (Uuid::isValid(message.id))
        paths.append(OwnedFiles::filesNamedAfter(message.id));
    QSet<QString> done;
    for (const QString& path : std::as_const(paths)) {
        if (done.contains(path))
            continue;
        done.insert(path);
        deletePhysicalFile(path);
    }
}

} // namespace chat_screen_detail
