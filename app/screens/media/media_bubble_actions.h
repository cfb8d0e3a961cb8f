#pragma once

#include "database/tables/messages.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

// What a tap on an attachment's control does: cancel or retry a transfer,
// send again from the beginning, open the full picture or the video player,
// open or save a document, play, pause, seek or change the speed of a voice
// message. Transfers go to the managers, re-sends to the conversation's send
// path, voice to the shared player; results for the user come out as notices.
class MediaBubbleActions : public QObject {
    Q_OBJECT

public:
    // Sends the message again under its own id.
    using Resend = std::function<void(const Message& message)>;

    // currentUserId: the signed-in account, whose own messages' files are
    // the ones the user sent; every other message is received, and its file
    // is only the copy its download made.
    MediaBubbleActions(QWidget* host, Resend resend, QString currentUserId);

    void handle(const Message& message, const QString& action);

    // Plays a local video full screen over the host's window; a video that
    // cannot be played comes back as an error notice.
    void openVideoPlayer(const QString& videoPath, const QString& messageId);

signals:
    void notice(const QString& text, bool isError);
    // A short information that goes by itself (2 seconds).
    void briefNotice(const QString& text);
    // A video about to open full screen.
    void videoPlayRequested(const QString& videoPath, const QString& messageId);

private:
    // Play, pause, speed and seek of a voice message; false for other actions.
    bool handleVoice(const Message& message, const QString& action);
    void retrySend(const Message& message);
    void openImage(const Message& message);
    // Defined in video_bubble_actions.cpp.
    void playVideo(const Message& message);
    void openDocument(const Message& message);
    void saveDocument(const Message& message);
    QString localCopy(const Message& message) const;
    bool isOwn(const Message& message) const;

    QPointer<QWidget> m_host;
    Resend m_resend;
    QString m_currentUserId;
};
