// The conversation screen's part in voice auto-play: the look-up of the
// voice message that plays after the one that finished.

#include "screens/chat/chat_screen.h"

#include "providers/audio_playback.h"
#include "screens/chat/chat_screen_support.h"
#include "screens/chat/chat_snack_bar.h"
#include "services/media/voice_message_manager.h"
#include "widgets/message_bubble/message_bubble.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/message_list/message_list_view.h"
#include "widgets/voice/voice_bubble_rules.h"
#include "utils/logger.h"

#include <algorithm>

namespace {

QCoro::Task<std::optional<QString>> lookUpNextVoice(QPointer<ChatScreen> screen, QString finishedId)
{
    // A closed screen answers none; a newer screen has registered its own.
    co_return screen ? screen->_getNextVoiceMessage(finishedId) : std::nullopt;
}

} // namespace

void ChatScreen::_setupVoiceAutoPlay()
{
    QPointer<ChatScreen> self(this);
    VoiceMessageManager::instance().setGetNextVoiceMessageCallback(
        [self](QString finishedId) { return lookUpNextVoice(self, std::move(finishedId)); }, this);
    Logger::info(QStringLiteral("🎵 CHAT SCREEN: Voice auto-play callback registered"));
    ProviderScope& scope = ProviderScope::root();
    m_voicePlayback = watchAudioPlayback(scope);
    m_voiceSpeed = watchPlaybackSpeed(scope);
    connect(m_voicePlayback.get(), &StateHolder::changed, this, &ChatScreen::onVoicePlaybackChanged);
    connect(m_voiceSpeed.get(), &StateHolder::changed, this, [this] { m_messageList->listView()->viewport()->update(); });
}

void ChatScreen::clearVoiceAutoPlay()
{
    // A screen opened since (the other pane's next conversation) keeps its own.
    VoiceMessageManager& voices = VoiceMessageManager::instance();
    if (voices.clearGetNextVoiceMessageCallback(this) || !voices.hasNextVoiceLookup())
        Logger::info(QStringLiteral("🎵 Voice auto-play callback cleared"));
    else
        Logger::info(QStringLiteral("🎵 Voice auto-play callback kept for the newer chat screen"));
}

// The list's voice rows are painted: they show the new position on the next
// repaint. The hand-over to the next voice message starts it here, as the
// bubble of that message would.
void ChatScreen::onVoicePlaybackChanged()
{
    if (m_disposed)
        return;
    m_messageList->listView()->viewport()->update();
    const AudioPlaybackState state = m_voicePlayback->state();
    const QList<Message> displayed = displayedMessages();
    const auto shown = [&](const std::optional<QString>& id) {
        return std::find_if(displayed.cbegin(), displayed.cend(),
                            [&](const Message& message) { return id && message.id == *id; });
    };
    if (state.status == AudioPlaybackStatus::autoPlayNext) {
        const auto next = shown(state.nextMessageId);
        if (next == displayed.cend())
            return;
        const bool own = MessageBubble::isOwn(*next, chat_screen_detail::signedInUserId());
        const QString path = VoiceBubbleRules::localFile(*next, own);
        if (path.isEmpty())
            return;
        Logger::info(QStringLiteral("🎵 VOICE BUBBLE: Auto-play detected for ") + next->id);
        const QString id = next->id;
        QPointer<ChatScreen> self(this);
        QTimer::singleShot(0, this, [self, id, path] {
            if (self && self->m_voicePlayback)
                self->m_voicePlayback->playMessage(path, id);
        });
    } else if (state.status == AudioPlaybackStatus::error && shown(state.messageId) != displayed.cend()) {
        m_snackBar->showMessage(state.error.value_or(tr("Failed to play voice message")), 3000, true);
    }
}

std::optional<QString> ChatScreen::_getNextVoiceMessage(const QString& finishedId) const
{
    if (!_currentChatId || !m_messages || !m_messages->state().hasValue())
        return std::nullopt;
    try {
        const QString me = chat_screen_detail::signedInUserId();
        return VoiceBubbleRules::nextVoiceAfter(m_messages->state().value(), finishedId, me);
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ CHAT SCREEN: Error finding next voice message: ") + QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}
