#pragma once

#include "providers/provider_scope.h"
#include "providers/state_holder.h"

#include <QString>

#include <memory>

class QTextDocument;

struct ChatInputState {
    QString text; // as last reported, untrimmed
    QTextDocument* controller = nullptr;
};

// The composer's text controller and its current text. One holder per
// conversation (key "" before the conversation exists), so a draft never
// shows in another conversation's composer; the same controller serves
// every composer of that conversation while the holder lives.
class ChatInput : public StateHolder {
    Q_OBJECT

public:
    explicit ChatInput(QObject* parent = nullptr);
    ~ChatInput() override;

    const ChatInputState& state() const { return m_state; }
    QTextDocument* controller() const { return m_controller.get(); }
    void clearText();

    void invalidate() override {}
    void dispose() override;

private:
    void _onTextChanged();

    std::unique_ptr<QTextDocument> m_controller;
    ChatInputState m_state;
};

extern const ProviderFamily<ChatInput> chatInputProvider;
std::shared_ptr<ChatInput> watchChatInput(ProviderScope& scope, const QString& conversationId);
