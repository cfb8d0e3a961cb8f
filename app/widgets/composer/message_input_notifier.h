#pragma once

#include "platform/wake_lock.h"
#include "providers/provider_scope.h"
#include "providers/state_holder.h"
#include "widgets/composer/message_input_state.h"

#include <memory>

// Owns the composer's MessageInputState; every operation replaces the whole
// record and notifies the watchers through changed(). While a recording
// runs it keeps the screen on; every way out of recording (stop, send,
// cancel, the holder going) lets it go.
class MessageInputNotifier : public StateHolder {
    Q_OBJECT

public:
    explicit MessageInputNotifier(QObject* parent = nullptr);

    const MessageInputState& state() const { return m_state; }

    void setHasText(bool hasText);
    void startRecording();
    void stopRecording();
    void lockRecording();
    void updateRecordingDuration(std::chrono::milliseconds duration);
    void setRecordingCallbacks(MessageInputState::Callback send, MessageInputState::Callback cancel);
    // Run the stored action, when there is one, then return to idle.
    void sendRecording();
    void cancelRecording();

    void invalidate() override {}
    void dispose() override;
    bool keepsScreenOn() const { return m_wakeLock != nullptr; }

private:
    void setState(MessageInputState state);
    void keepScreenOn();

    MessageInputState m_state;
    std::unique_ptr<yorv::platform::WakeLock::Hold> m_wakeLock;
};

// Auto-disposed; a composer made after it was discarded starts idle. Keyed
// by the composer's key, so two composers on screen never share flags.
extern const ProviderFamily<MessageInputNotifier> messageInputProvider;
std::shared_ptr<MessageInputNotifier> watchMessageInput(ProviderScope& scope, const QString& composerKey);
