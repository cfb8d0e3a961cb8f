#pragma once

#include "screens/chat/chat_screen.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class DesktopChatListScreen;
class EmptyStateView;
class QStackedLayout;

// The two panes: the conversation list 350 px wide, a 1 px divider, and
// the selected conversation or an empty state on the right.
class DesktopLayout : public QWidget {
    Q_OBJECT
public:
    static constexpr int kListWidth = 350;

    explicit DesktopLayout(QWidget* parent = nullptr);
    ~DesktopLayout() override;

    const std::optional<QString>& selectedChatId() const { return m_selectedChatId; }
    const std::optional<QString>& selectedContactName() const { return m_selectedContactName; }
    // One conversation screen description per conversation selected so
    // far; entries are never removed and never rewritten.
    const QHash<QString, ChatScreen::Arguments>& chatScreenCache() const { return m_chatScreenCache; }
    // The conversation screen on the right, or null while the empty state shows.
    QWidget* currentChatScreen() const { return m_shown; }
    DesktopChatListScreen* chatList() const { return m_chatList; }
    EmptyStateView* emptyState() const { return m_emptyState; }

    // The left pane's selection handler.
    void _onChatSelected(const QString& chatId, const QString& contactName,
                         const std::optional<QString>& contactId = std::nullopt);

    // Shows a conversation screen made from these arguments (a shared file
    // included), selected as if chosen from the list.
    void showChatWithSharedItem(const ChatScreen::Arguments& arguments);

signals:
    // A conversation screen was built (each time its conversation is shown anew).
    void chatScreenCreated(QWidget* screen);

private:
    void showSelection();

    std::optional<QString> m_selectedChatId;
    std::optional<QString> m_selectedContactName;
    QHash<QString, ChatScreen::Arguments> m_chatScreenCache;
    QString m_shownId;
    QPointer<QWidget> m_shown;
    DesktopChatListScreen* m_chatList;
    EmptyStateView* m_emptyState;
    QStackedLayout* m_right;
};
