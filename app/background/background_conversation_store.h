#pragma once

#include "background/background_sender_profiles.h"
#include "database/app_database.h"
#include "services/messaging/receive_steps.h"
#include "services/store/incoming_message_store.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>

class DatabaseService;

// A "sync-messages" answer that does not have the promised shape.
class SyncAnswerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A stored message that deserves a notification and a delivery
// acknowledgement.
struct NewMessageEntry {
    QString id;
    QString type;
    QString content;
    QString senderId;
    QString createdAt;
    QString originalFilename;
};

// What storing one conversation came to: the messages this run stored that
// deserve a notification and a delivery acknowledgement, the texts stored
// by an earlier run (not notified again; acknowledged again while the
// backend still has them as "sent"), and whether some were left for a later
// synchronisation (the sender's key could not be fetched, or this device's
// own key or store failed). A message left for later is held (it keeps the
// conversation's start at or before it) and the rest goes on; one that
// could not even be held stops the conversation there.
struct StoredConversation {
    QList<NewMessageEntry> entries;
    QList<NewMessageEntry> storedBefore;
    // Messages the user deleted here that the answer brought back: not
    // stored, not notified; acknowledged while the backend has them "sent".
    QList<NewMessageEntry> deletedHere;
    bool leftForLater = false;
    bool stopped = false; // a message could not be held: nothing after it was taken
};

// Stores one conversation of a background synchronisation: the local chat,
// the senders' user rows, each message decrypted and stored, background
// downloads of encrypted attachments; hands back the entries to notify.
// Its failures pass on to the handler's failure path; once its account is
// no longer the store's current user it stops with ReceiveSteps::AccountEnded.
class BackgroundConversationStore {
public:
    // The decryption of one sender's ciphertexts in one conversation for
    // the account; unset: a fresh encryption service for each one.
    using Decryptors = std::function<ReceiveSteps::Decrypt(QString userId, QString senderId, QString conversationId)>;

    explicit BackgroundConversationStore(DatabaseService& database, BackgroundSenderProfiles profiles = BackgroundSenderProfiles(),
                                         Decryptors decryptors = {})
        : m_database(&database), m_profiles(profiles), m_decryptors(std::move(decryptors))
    {
    }

    QCoro::Task<StoredConversation> processConversation(QJsonObject conversation, QString wakeSenderName);

private:
    struct Incoming;
    QCoro::Task<void> ensureChat(QString conversationId, QList<QJsonObject> messages, QString currentUserId);
    // Those of these messages the conversation has stored, by id.
    QCoro::Task<QHash<QString, Message>> knownMessages(QString conversationId, QStringList ids);
    static bool downloadStillWanted(const Message& stored);
    QCoro::Task<bool> downloadStillWantedFor(QString messageId);
    // The text, or none when it is held (any failure but its own bad ciphertext).
    QCoro::Task<std::optional<QString>> decryptText(Incoming message, QString currentUserId, QString conversationId);
    // stored: this run stored it (not another process before); only while
    // owner is the store's current user.
    QCoro::Task<IncomingStoreOutcome> store(Incoming message, QString conversationId, QString text, QString fileName,
                                            QString owner);
    // The safe base name, or none when its key could not be used now.
    QCoro::Task<std::optional<QString>> decryptFileName(Incoming message, QString currentUserId,
                                                        QString conversationId);
    // Holds a message left for later for its owner's synchronisations; false
    // when the hold could not be written.
    QCoro::Task<bool> holdForLater(Incoming message, QString conversationId, QString owner);
    QCoro::Task<void> startDownload(Incoming message);

    ReceiveSteps::Decrypt decryptorFor(const QString& userId, const QString& senderId,
                                       const QString& conversationId) const;

    DatabaseService* m_database;
    BackgroundSenderProfiles m_profiles;
    Decryptors m_decryptors;
};
