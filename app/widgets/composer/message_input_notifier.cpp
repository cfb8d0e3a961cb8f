/*
 * Holds the composer's state and the screen hold that goes with a recording. Each operation copies
 * the record with a few fields changed and passes it to one setter, which stores it and signals.
 * Starting a recording takes the hold, and stopping, sending, cancelling or disposing releases it.
 */
#include "widgets/composer/message_input_notifier.h"

#include "platform/platform_registry.h"
#include "utils/logger.h"

MessageInputNotifier::MessageInputNotifier(QObject* parent)
    : StateHolder(QStringLiteral("messageInputProvider"), parent)
{
}

void MessageInputNotifier::setState(MessageInputState state)
{
    // A recording callback may still arrive after disposal; it is dropped, and nothing is
    // signalled.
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
    keepScreenOn();
    // The arguments go by position: text, recording, locked, then duration and the two actions.
    // std::nullopt keeps a field as it is, so here the text flag survives.
    setState(m_state.copyWith(std::nullopt, true, false));
}

void MessageInputNotifier::stopRecording()
{
    // Resetting an empty pointer does nothing, so stopping twice, or without a hold, is harmless.
    m_wakeLock.reset();
    setState(m_state.copyWith(std::nullopt, false, false, std::chrono::milliseconds(0)));
}

void MessageInputNotifier::dispose()
{
    m_wakeLock.reset();
    StateHolder::dispose();
}

// Without a wake lock on this desktop, or with the screen saver refusing,
// the recording goes on all the same.
void MessageInputNotifier::keepScreenOn()
{
    // A second start keeps the hold it already has. After disposal none is taken, as nothing would
    // release it before destruction.
    if (m_wakeLock || isDisposed())
        return;
    const auto wakeLock = yorv::platform::PlatformRegistry::instance().get<yorv::platform::WakeLock>();
    if (!wakeLock) {
        Logger::debug(QStringLiteral("🔆 WAKE LOCK: Not available here"));
        return;
    }
    m_wakeLock = wakeLock->keepScreenOn(QStringLiteral("Recording a voice message"), [](const QString& why) {
        Logger::info(QStringLiteral("🔆 WAKE LOCK: The screen may still blank: ") + why);
    });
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

// The action runs while the state still says recording, and stopRecording() follows even when no
// action was stored. If the action has already stopped the recording, the second stop just signals
// once more.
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
