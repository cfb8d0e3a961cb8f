#pragma once

#include "database/tables/messages.h"
#include "providers/database_provider.h"
#include "screens/media/media_bubble_actions.h"
#include "utils/clock.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <QWidget>

#include <memory>
#include <optional>

class ChatInput;
class ChatScroll;
class ChatSnackBar;
class ChatUI;
class MessageInput;
class MessageListView;
class QDialog;
class QGraphicsOpacityEffect;
class QLabel;
class UserAvatarConsumer;
class WindowStateWatch;
class QMessageBox;
class QToolButton;
class QVBoxLayout;
class UnifiedPendingMessages;

// The one way to show a conversation: opened with the other person's name
// and, when known, the conversation id and the other person's user id.
// While shown it holds the active-conversation marker, keeps read marks and
// statuses in step, merges stored and pending messages into the message
// area and turns what the composer hands over into optimistic sends.
class AudioPlayback;
class CurrentPlaybackSpeed;
class ChatScreen : public QWidget {
    Q_OBJECT

public:
    struct Arguments {
        QString contactName{};
        std::optional<QString> conversationId{};
        std::optional<QString> contactId{};
        std::optional<QString> sharedImagePath{};
        std::optional<QString> sharedVideoPath{};
        std::optional<QVariantMap> sharedDocument{};
    };

    static constexpr int kDownloadRefreshMs = 500;
    static constexpr int kDownloadCheckFromTick = 20;
    static constexpr int kFocusSyncAfterSeconds = 2;
    static constexpr int kChatWaitAttempts = 50;
    static constexpr int kChatWaitStepMs = 100;

    explicit ChatScreen(Arguments arguments, QWidget* parent = nullptr);
    ~ChatScreen() override;

    const Arguments& arguments() const { return m_arguments; }

    // --- for the shell and for inspection ---------------------------------
    const std::optional<QString>& currentChatId() const { return _currentChatId; }
    QString title() const;
    // The list last handed to the message area, newest first.
    // The rows the list shows, newest first.
    QList<Message> displayedMessages() const;
    bool isDownloadRefreshRunning() const { return m_downloadProgressTimer != nullptr; }
    MessageListView* messageList() const { return m_messageList; }
    MessageInput* composer() const { return m_composer; }
    // Screen tasks still running, over all screens (they may outlive one).
    static int runningTasks();

    // "resumed", "inactive", "paused", "hidden" or "detached".
    void didChangeAppLifecycleState(const QString& state);
    // "1:05" gives 65 s; none for a text that is not two whole numbers.
    static std::optional<qint64> parseVoiceDurationMs(const QString& text);
    std::optional<QString> _getNextVoiceMessage(const QString& finishedId) const;
    // Each value as a real with a decimal point ("1.0", "0.5"), joined by ",".
    static QString waveformText(const QList<double>& waveform);

signals:
    // The conversation on screen became known (opening or first send).
    void conversationChanged(const QString& conversationId);
    // The message area was given a new list.
    void displayedMessagesChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct MediaSend;

    // page
    void buildPage();
    QWidget* buildTitleBar();
    void applyTheme();
    void updateTitle();
    void placeFloatingHeader();
    void showFloatingHeader();
    void rebuildComposer();

    // opening and keeping in step
    void _setCurrentChatId(const QString& id);
    void watchConversation();
    void refreshMessageArea();
    void applyStoredChanges(const MessageWindowChange& change);
    void updatePendingEntries();
    bool belongsHere(const Message& message) const;
    void startTask(QCoro::Task<void>&& task);
    static QCoro::Task<void> _initializeChat(QPointer<ChatScreen> self);
    // Takes a found conversation in: its id, read marks, notifications cleared.
    static QCoro::Task<void> openFoundConversation(QPointer<ChatScreen> self, QString chatId);
    // While a contact's screen has no conversation, one the contact starts
    // is taken in as soon as their first text is stored.
    void watchForContactConversation();
    static QCoro::Task<void> lookForContactConversation(QPointer<ChatScreen> self);
    static QCoro::Task<void> _triggerImmediateReconciliation(QPointer<ChatScreen> self);
    static QCoro::Task<void> _markChatAsRead(std::optional<QString> chatId);
    static QCoro::Task<void> _clearNotificationMessages(QString chatId);
    static QCoro::Task<void> _syncRecentMessageStatuses(QPointer<ChatScreen> self);
    static QCoro::Task<void> _checkPublicKeyVersions(QPointer<ChatScreen> self);
    void _setupVoiceAutoPlay();
    // The look-up goes with the screen that registered it.
    void clearVoiceAutoPlay();
    void onVoicePlaybackChanged();
    static QCoro::Task<void> _focusSync(QPointer<ChatScreen> self);
    void _startDownloadProgressTimer();
    void _stopDownloadProgressTimer();
    void downloadTick();
    static QCoro::Task<void> checkDownloadsAfterTick(QPointer<ChatScreen> self, int tick);
    static QCoro::Task<bool> _hasActiveDownloads(QPointer<ChatScreen> self);
    void onFocusChanged(QWidget* old, QWidget* now);
    void didChangeMetrics();
    void _scrollToBottom(bool animate = true);
    void dispose();

    // sending
    void _sendMessage();
    static QCoro::Task<void> sendText(QPointer<ChatScreen> self, QString text);
    // The text's pending entry and its send; the screen may have gone, and
    // the text goes all the same.
    static void queueText(QPointer<ChatScreen> self, std::shared_ptr<UnifiedPendingMessages> pending, QString text,
                          QString chatId, QString userId);
    static QCoro::Task<void> _sendMessageToBackend(QPointer<ChatScreen> self, QString content, QString pendingId,
                                                   QString conversationId, std::optional<QString> messageId);
    // A failed message of the user's sent again; one re-send of a message
    // at a time.
    void resend(const Message& message);
    // A text's re-send; the entry it stands for (resentId) may be sent
    // again once it has ended.
    static QCoro::Task<void> resendText(QPointer<ChatScreen> self, QString content, QString pendingId,
                                        QString conversationId, QString messageId, QString resentId);
    // An attachment sent again under its own id; one re-send of a message
    // at a time (a second click is ignored).
    void resendMedia(const Message& message, MediaBubbleActions::ResendMode mode);
    static QCoro::Task<void> runMediaResend(QPointer<ChatScreen> self, Message message,
                                            MediaBubbleActions::ResendMode mode);
    void _sendImageMessage(const QString& path);
    void _sendVideoMessage(const QString& path);
    void _sendVoiceMessage(const QString& path, const QString& durationText, const QList<double>& waveform);
    void _sendDocumentMessage(const QString& path, const QString& fileName, const QString& mimeType);
    void startMediaSend(MediaSend send);
    static QCoro::Task<void> runMediaSend(QPointer<ChatScreen> self, MediaSend send);
    static QCoro::Task<void> _createChatInBackground(QPointer<ChatScreen> self, QString contactId,
                                                     QString messageId);
    static Message pendingRow(const QString& id, const QString& conversationId, const QString& senderId);
    QDialog* openCreationDialog();
    void closeCreationDialog(QDialog* dialog);
    void _handleSharedMedia();

    // clearing
    void _showClearChatConfirmation();
    static QCoro::Task<void> _clearChat(QPointer<ChatScreen> self);

    Arguments m_arguments;
    std::optional<QString> _currentChatId;
    std::optional<QDateTime> _focusLostAt;
    bool _pendingFocusSync = false;
    std::unique_ptr<ClockTimer> m_downloadProgressTimer;
    int m_downloadTicks = 0;
    WindowStateWatch* m_windowState = nullptr;
    bool m_disposed = false;
    QMetaObject::Connection m_contactConversationWatch;
    bool m_lookingForContactConversation = false;

    std::shared_ptr<UnifiedPendingMessages> m_pending;
    std::shared_ptr<ChatScroll> m_scroll;
    std::shared_ptr<ChatUI> m_ui;
    std::shared_ptr<ChatInput> m_input;
    std::shared_ptr<ChatHolder> m_chat;
    std::shared_ptr<MessagesStreamHolder> m_messages;
    std::shared_ptr<UserHolder> m_contactUser;
    bool m_shownData = false;
    bool m_firstShow = true;
    // The shared file has gone to the composer, which owns a copy of ours
    // from then on.
    bool m_sharedMediaHandled = false;
    // Messages whose re-send this screen runs now.
    QSet<QString> m_resending;

    QLabel* m_avatar = nullptr;
    UserAvatarConsumer* m_contactAvatar = nullptr;
    QLabel* m_title = nullptr;
    QToolButton* m_menuButton = nullptr;
    QWidget* m_titleBar = nullptr;
    QWidget* m_body = nullptr;
    QVBoxLayout* m_column = nullptr;
    MessageListView* m_messageList = nullptr;
    MessageInput* m_composer = nullptr;
    QLabel* m_floatingHeader = nullptr;
    QGraphicsOpacityEffect* m_headerOpacity = nullptr;
    ChatSnackBar* m_snackBar = nullptr;
    MediaBubbleActions* m_mediaActions = nullptr;
    std::shared_ptr<AudioPlayback> m_voicePlayback;
    std::shared_ptr<CurrentPlaybackSpeed> m_voiceSpeed;
    QPointer<QMessageBox> m_clearConfirmation;
};
