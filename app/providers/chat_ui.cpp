/*
 * Keeps whether the floating header shows and its text, and tells watchers when either changes.
 */
#include "providers/chat_ui.h"

#include "providers/provider_memory_manager.h"

ChatUI::ChatUI(QObject* parent) : StateHolder(QStringLiteral("chatUIProvider"), parent)
{
    ProviderMemoryManager::instance().registerProvider(QStringLiteral("chat_ui"), 512);
    m_registered = true;
}

ChatUI::~ChatUI()
{
    dispose();
}

void ChatUI::dispose()
{
    // Keeps the unregistration to one, as the destructor calls dispose() again.
    if (m_registered) {
        m_registered = false;
        ProviderMemoryManager::instance().unregisterProvider(QStringLiteral("chat_ui"));
    }
    StateHolder::dispose();
}

void ChatUI::updateFloatingHeaderDirect(bool show, const QString& text)
{
    // The text counts even while the header is hidden, so a hidden header given new text still
    // emits changed().
    if (isDisposed() || (show == m_state.showFloatingHeader && text == m_state.headerText))
        return;
    m_state = ChatUIState{show, text};
    emit changed();
}

const ProviderFamily<ChatUI> chatUIProvider("chatUIProvider", ProviderLifetime::AutoDispose,
                                            [](ProviderScope&, const QString&) { return std::make_unique<ChatUI>(); });

std::shared_ptr<ChatUI> watchChatUI(ProviderScope& scope)
{
    return scope.watch(chatUIProvider, QString());
}
