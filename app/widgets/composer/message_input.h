#pragma once

#include "theme/app_theme.h"
#include "widgets/composer/attachment_picker.h"
#include "widgets/composer/message_input_notifier.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class BidiTextField;
class QLabel;
class QTextDocument;
class QToolButton;
class VoiceRecordButton;

// The bar at the foot of a conversation: the text area with its add
// button, the voice record button and the send button. It sends nothing
// itself; everything leaves through the callbacks the screen binds.
class MessageInput : public QWidget {
    Q_OBJECT

public:
    struct Callbacks {
        std::function<void()> onSendMessage;
        std::function<void(QString path, QString durationText, QList<double> waveform)> onSendVoice;
        std::function<void(QString path)> onSendImage;
        std::function<void(QString path, QString fileName, QString mimeType)> onSendDocument;
        std::function<void(QString path)> onSendVideo;
        // A short message for the user (a failed pick, a vanished file).
        std::function<void(QString text)> onNotice;
        // The preview pages of the screen the composer sits on.
        AttachmentPreviews previews;
    };

    // Below this width the hint is the short one.
    static constexpr int kCompactWidth = 250;

    // The key names the conversation ("message_input_" plus its id); the
    // controller stays its owner's.
    MessageInput(QString key, QTextDocument* controller, Callbacks callbacks, QWidget* parent = nullptr);
    ~MessageInput() override;

    const QString& key() const { return m_key; }
    const MessageInputState& inputState() const { return m_notifier->state(); }
    MessageInputNotifier& notifier() const { return *m_notifier; }

    // Shared files reach the composer shown last; without one, nothing.
    static void handleSharedImage(const QString& path);
    static void handleSharedVideo(const QString& path);
    static void handleSharedDocument(const QString& path, const QString& fileName, const QString& mimeType,
                                     qint64 fileSize);

    // "01:05" for 65 s, "125:00" for 125 min.
    static QString _formatDuration(std::chrono::milliseconds duration);
    static QString hintForWidth(int width);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildTextArea();
    void buildLockedBar();
    void buildActionSlot();
    void applyTheme();
    void render();
    void _onTextChanged();
    void submit();
    void _sendRecording();
    void _cancelRecordingFromButton();
    void _showAttachmentOptions();
    void pickImage();
    void pickVideo();
    void pickDocument();
    void _handleSharedImageInternal(const QString& path);
    void _handleSharedVideoInternal(const QString& path);
    void _handleSharedDocumentInternal(const QString& path, const QString& fileName, const QString& mimeType);

    QString m_key;
    QPointer<QTextDocument> m_controller;
    Callbacks m_callbacks;
    std::shared_ptr<MessageInputNotifier> m_notifier;
    QWidget* m_textArea = nullptr;
    QToolButton* m_addButton = nullptr;
    BidiTextField* m_field = nullptr;
    QWidget* m_lockedBar = nullptr;
    QLabel* m_lockedDuration = nullptr;
    VoiceRecordButton* m_recordButton = nullptr;
    QToolButton* m_sendButton = nullptr;
    std::optional<Brightness> m_themedFor;

    AttachmentPicker* m_attachments = nullptr;

    static QPointer<MessageInput> s_shown;
};
