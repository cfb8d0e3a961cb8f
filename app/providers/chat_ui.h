#pragma once

#include "providers/provider_scope.h"
#include "providers/state_holder.h"

#include <QString>

#include <memory>

struct ChatUIState {
    bool showFloatingHeader = false;
    QString headerText;
    bool operator==(const ChatUIState&) const = default;
};

// The floating date header over the message list.
class ChatUI : public StateHolder {
    Q_OBJECT

public:
    explicit ChatUI(QObject* parent = nullptr);
    ~ChatUI() override;

    const ChatUIState& state() const { return m_state; }
    // A repeat of the current values changes nothing.
    void updateFloatingHeaderDirect(bool show, const QString& text);

    void invalidate() override {}
    void dispose() override;

private:
    ChatUIState m_state;
    bool m_registered = false;
};

extern const ProviderFamily<ChatUI> chatUIProvider;
std::shared_ptr<ChatUI> watchChatUI(ProviderScope& scope);
