#pragma once

#include "database/tables/messages.h"
#include "screens/chat/chat_snack_bar.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>

class WaitingDialog;

// What a tap on an attachment's control does: cancel or retry a transfer,
// send again from the beginning, open the full picture or the video player,
// open or save a document, play, pause, seek or change the speed of a voice
// message. Transfers go to the managers, re-sends to the conversation's send
// path, voice to the shared player; results for the user come out as notices.
class MediaBubbleActions : public QObject {
    Q_OBJECT

public:
    // How a failed attachment goes again under its own id: from the
    // beginning (its upload reset first), or as it stands (a voice note's
    // "SEND" chip).
    enum class ResendMode { FromTheBeginning, AsItStands };
    using Resend = std::function<void(const Message& message, ResendMode mode)>;

    // currentUserId: the signed-in account, whose own messages' files are
    // the ones the user sent; every other message is received, and its file
    // is only the copy its download made.
    MediaBubbleActions(QWidget* host, Resend resend, QString currentUserId);

    void handle(const Message& message, const QString& action);
    // Starts again, once for each message while this lives, the download of
    // every received attachment among the rows whose copy has gone: its
    // bubble shows the download, then the attachment.
    void downloadLostCopies(const QList<Message>& rows);

    // "IMAGE BUBBLE: ", "VIDEO BUBBLE: ", "VOICE BUBBLE: " or
    // "DOCUMENT BUBBLE: ": how the log lines of a kind's actions begin.
    static QString bubbleLabel(const Message& message);

    // Plays a local video full screen over the host's window; a video that
    // cannot be played comes back as an error notice.
    void openVideoPlayer(const QString& videoPath, const QString& messageId);

signals:
    // What the screen shows in its snack bar.
    void notice(const SnackNotice& notice);
    // A video about to open full screen.
    void videoPlayRequested(const QString& videoPath, const QString& messageId);

private:
    // Play, pause, speed and seek of a voice message; false for other actions.
    bool handleVoice(const Message& message, const QString& action);
    // Cancels the upload; once the message's row is on its way the cancel is
    // refused and a notice says the message is sent.
    void cancelUpload(const Message& message);
    static QCoro::Task<void> runCancelUpload(QPointer<MediaBubbleActions> self, QString messageId, QString bubble);
    void cancelDownload(const Message& message);
    void retrySend(const Message& message);
    void resendVoiceAsItStands(const Message& message);
    // Downloads a received copy that has gone again; false when the message
    // has none to fetch.
    bool fetchLostCopy(const Message& message);
    // Retries a download; a voice note says when that fails.
    void retryDownload(const Message& message, const QString& bubble);
    static QCoro::Task<void> runRetryDownload(QPointer<MediaBubbleActions> self, QString messageId, QString bubble,
                                              bool saysFailure);
    void openImage(const Message& message);
    // Defined in video_bubble_actions.cpp.
    void playVideo(const Message& message);
    // A failure escaping the open is reported as an error notice.
    void openDocument(const Message& message);
    void openDocumentFile(const Message& message);
    // Opens the file with its application; when that cannot be, offers the save.
    void openWithSaveFallback(const Message& message, const QString& path);
    // The save of a document: a wait over the window while the copy runs off
    // the interface thread, then what became of it.
    void saveDocument(const Message& message);
    static QCoro::Task<void> runDocumentSave(QPointer<MediaBubbleActions> self, Message message);
    // Where a document to save is read from; throws the reason it cannot be.
    QString documentSource(const Message& message) const;
    void finishDocumentSave(const SnackNotice& notice);
    // Where a received document's download leaves its copy; empty for any
    // other message.
    QString cachedDocumentPath(const Message& message) const;
    bool isOwn(const Message& message) const;

    QPointer<QWidget> m_host;
    Resend m_resend;
    QPointer<WaitingDialog> m_savingDialog;
    QString m_currentUserId;
    QSet<QString> m_fetchedAgain;
};
