#include "services/store/active_chat_manager.h"

#include "utils/logger.h"

#include <QMetaObject>

namespace {

QString describe(const std::optional<QString>& id)
{
    return id ? *id : QStringLiteral("null");
}

} // namespace

ActiveChatManager& ActiveChatManager::instance()
{
    static ActiveChatManager* manager = new ActiveChatManager();
    return *manager;
}

void ActiveChatManager::setActiveChatId(const std::optional<QString>& conversationId, const QObject* owner)
{
    m_owner = conversationId ? owner : nullptr;
    Logger::info(QStringLiteral("🎯 ACTIVE CHAT CHANGED: ") + describe(m_activeChatId)
                 + QStringLiteral(" -> ") + describe(conversationId));
    m_activeChatId = conversationId;
    const QString announced = conversationId.value_or(QString());
    QMetaObject::invokeMethod(
        this, [this, announced] { emit activeChatIdChanged(announced); }, Qt::QueuedConnection);
}

bool ActiveChatManager::clearActiveChatIdIf(const QString& conversationId, const QObject* owner)
{
    if (!isActive(conversationId) || (owner && owner != m_owner))
        return false;
    setActiveChatId(std::nullopt);
    return true;
}
