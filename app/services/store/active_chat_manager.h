#pragma once

#include <QObject>
#include <QString>

#include <optional>

// Process-wide marker of the conversation whose screen is open. It decides
// whether an incoming message counts as unread and whether it is notified.
class ActiveChatManager : public QObject {
    Q_OBJECT

public:
    static ActiveChatManager& instance();

    // The conversation on screen, or none.
    const std::optional<QString>& activeChatId() const { return m_activeChatId; }
    bool isActive(const QString& conversationId) const
    {
        return m_activeChatId && *m_activeChatId == conversationId;
    }

    // Visible to every reader at once; listeners hear of it on the next turn
    // of the event loop. The owner (the screen that sets it) is kept with it.
    void setActiveChatId(const std::optional<QString>& conversationId, const QObject* owner = nullptr);

    // For a closing conversation screen: clears the marker only while it
    // still holds that screen's conversation and, when an owner is named,
    // only when that owner set it last, so a screen opened since (for the
    // same conversation too) keeps its mark. Returns whether it cleared it.
    bool clearActiveChatIdIf(const QString& conversationId, const QObject* owner = nullptr);

signals:
    void activeChatIdChanged(const QString& conversationId); // empty for none

private:
    ActiveChatManager() = default;

    std::optional<QString> m_activeChatId;
    // Compared only, never followed: the owner may be gone.
    const QObject* m_owner = nullptr;
};
