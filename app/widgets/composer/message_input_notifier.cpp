#include "widgets/composer/message_input_notifier.h"

MessageInputNotifier::MessageInputNotifier(QObject* parent)
    : StateHolder(QStringLiteral("messageInputProvider"), parent)
{
}

void MessageInputNotifier::setState(MessageInputState state)
{
    if (isDisposed())
        return;
    m_state = std::move(state);
    emit changed();
}

void MessageInputNotifier::setHasText(bool hasText)
{
    setState(m_state.copyWith(hasText));
}

void MessageInputNotifier::startRecording()
{
    // No wake lock on the desktop: the window keeps the display as it is.
    setState(m_state.copyWith(std::nullopt, true, false));
}

void MessageInputNotifier::stopRecording()
{
    setState(m_state.copyWith(std::nullopt, false, false, std::chrono::milliseconds(0)));
}

void MessageInputNotifier::lockRecording()
{
    setState(m_state.copyWith(std::nullopt, std::nullopt, true));
}

void MessageInputNotifier::updateRecordingDuration(std::chrono::milliseconds duration)
{
    setState(m_state.copyWith(std::nullopt, std::nullopt, std::nullopt, duration));
}

void MessageInputNotifier::setRecordingCallbacks(MessageInputState::Callback send,
                                                 MessageInputState::Callback cancel)
{
    setState(m_state.copyWith(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::move(send),
                              std::move(cancel)));
}

void MessageInputNotifier::sendRecording()
{
    // Copied first: the action may replace the state while it runs.
    const MessageInputState::Callback action = m_state.sendRecordingCallback;
    if (action)
        action();
    stopRecording();
}

void MessageInputNotifier::cancelRecording()
{
    const MessageInputState::Callback action = m_state.cancelRecordingCallback;
    if (action)
        action();
    stopRecording();
}

const ProviderFamily<MessageInputNotifier> messageInputProvider(
    "messageInputProvider", ProviderLifetime::AutoDispose,
    [](ProviderScope&, const QString&) { return std::make_unique<MessageInputNotifier>(); });

std::shared_ptr<MessageInputNotifier> watchMessageInput(ProviderScope& scope, const QString& composerKey)
{
    return scope.watch(messageInputProvider, composerKey);
}
