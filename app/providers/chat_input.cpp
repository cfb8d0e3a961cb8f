#include "providers/chat_input.h"

#include <QPlainTextDocumentLayout>
#include <QTextDocument>

ChatInput::ChatInput(QObject* parent) : StateHolder(QStringLiteral("chatInputProvider"), parent)
{
    m_controller = std::make_unique<QTextDocument>();
    // The layout a plain-text field needs; set before any field shows it.
    m_controller->setDocumentLayout(new QPlainTextDocumentLayout(m_controller.get()));
    connect(m_controller.get(), &QTextDocument::contentsChanged, this, &ChatInput::_onTextChanged);
    m_state = ChatInputState{m_controller->toPlainText(), m_controller.get()};
}

ChatInput::~ChatInput()
{
    dispose();
}

void ChatInput::dispose()
{
    if (m_controller) {
        m_controller->disconnect(this);
        // A composer may still show it until its own teardown.
        m_controller.release()->deleteLater();
        m_state.controller = nullptr;
    }
    StateHolder::dispose();
}

void ChatInput::_onTextChanged()
{
    if (!m_controller || isDisposed())
        return;
    const QString text = m_controller->toPlainText();
    if (text == m_state.text)
        return;
    m_state = ChatInputState{text, m_controller.get()};
    emit changed();
}

void ChatInput::clearText()
{
    if (!m_controller)
        return;
    // The state first, so the controller's own report of the change finds
    // nothing new.
    m_state = ChatInputState{QString(), m_controller.get()};
    m_controller->clear();
    emit changed();
}

const ProviderFamily<ChatInput> chatInputProvider("chatInputProvider", ProviderLifetime::AutoDispose,
                                                  [](ProviderScope&, const QString&) {
                                                      return std::make_unique<ChatInput>();
                                                  });

std::shared_ptr<ChatInput> watchChatInput(ProviderScope& scope, const QString& conversationId)
{
    return scope.watch(chatInputProvider, conversationId);
}
