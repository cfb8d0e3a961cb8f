#pragma once

// The steps every path that takes in a peer's row goes through, whichever
// process runs it: the window's receiving and the background wake-up run's
// store both call these, and keep only what is theirs (the window's
// notification rules and live rows, the run's notification trigger and its
// wait for transfers).

#include "database/tables/messages.h"
#include "services/store/incoming_message_store.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

class DatabaseService;

namespace yorv::platform {
class Preferences;
}

namespace ReceiveSteps {

// What is stored in place of a text that cannot be read with the user's key
// and the sender's freshly fetched key.
inline const QString kUndecryptableText = QStringLiteral("🔐 Message encrypted - refresh keys needed");

// --- a peer's ids and file name --------------------------------------------

// Whether the ids of a peer's row are ids (the message's a version-4 UUID):
// no row, chat, folder or file is named from them otherwise. Without a
// conversation id only the other two are checked.
bool idsAreIds(const QString& messageId, const QString& senderId, const std::optional<QString>& conversationId);
// A peer's file name as it may touch the disk: its safe base name.
QString peerFileName(const QString& name);

// --- decrypt or hold -------------------------------------------------------

// Why a row's text could not be read. Only badCiphertext is the peer's
// bad message; every other kind holds the row: neither stored nor
// acknowledged, its conversation's mark kept before it, tried again.
enum class Unreadable {
    // The sender's key could not be fetched: any answer of the backend but
    // the key.
    senderKeyUnavailable,
    // This device's own state: its key could not be read (vault, keychain)
    // or its store or memory failed. The ciphertext may be fine.
    localFailure,
    // A failure nothing here names: nothing is known of the ciphertext.
    unknown,
    // It fails its tag under the user's readable key and the sender's key
    // fetched in this run: the placeholder is stored.
    badCiphertext,
};
// Decided on the failure's type and code, never on its words.
Unreadable classify(std::exception_ptr failure);
// What the log says of a row held for that reason.
QString heldBecause(Unreadable reason);

// One decryption of a ciphertext and its "encryption_metadata" ("iv",
// "authTag") under the conversation's key; throws on failure.
using Decrypt = std::function<QCoro::Task<QString>(QString encrypted, QJsonObject metadata)>;

struct Decryption {
    QString text;                       // the plain text, or the placeholder
    std::optional<Unreadable> failure;  // none: decrypted
    QString failureText;
    // Neither stored nor acknowledged now: the row stays "sent" on the
    // backend and holds its conversation's mark until a later
    // synchronisation decrypts it.
    bool leftForLater() const { return failure && *failure != Unreadable::badCiphertext; }
};
QCoro::Task<Decryption> decryptOrHold(Decrypt decrypt, QString encrypted, QJsonObject metadata);

// A peer's attachment name, decrypted when it has the encrypted form
// (ciphertext, nonce and tag joined by ":"), then reduced to its safe base
// name. A name whose key could not be used (the failures that hold a text)
// is never stored as its ciphertext: the row is held and its name
// decrypted again when it is tried again. explainPlain: a name used as it
// is says why in the log.
struct FileName {
    std::optional<QString> name;
    bool leftForLater = false;
};
QCoro::Task<FileName> fileName(Decrypt decrypt, std::optional<QString> name, bool encrypted, bool explainPlain);

// --- check the account and store if absent ---------------------------------

// A piece of receiving whose account is no longer the store's current user
// (signed out, or another account signed in): it stops quietly.
class AccountEnded : public std::runtime_error {
public:
    AccountEnded() : std::runtime_error("the account this work was for has ended") {}
};
// Whether userId is still the account the store belongs to.
QCoro::Task<bool> accountIsCurrent(DatabaseService* database, QString userId);
// Throws AccountEnded unless it is.
QCoro::Task<void> requireAccount(DatabaseService* database, QString userId);

// Stores those of the messages not stored yet, in one transaction, and only
// while the options' owner is the store's current user (checked in that
// transaction).
QCoro::Task<QList<IncomingStoreOutcome>> storeIfAbsent(DatabaseService* database, QList<IncomingMessage> messages,
                                                       IncomingStoreOptions options);

// --- acknowledge again what is still "sent" --------------------------------

// The ids of the rows ("id", "status", and "sender_id" where known) that
// the backend still holds as "sent" for this user: rows with exactly that
// status, not sent by userId (when one is given).
QSet<QString> stillSentIds(const QList<QJsonObject>& rows, const QString& userId);
// Whether a stored row of a peer counts as delivered here: a text, or an
// attachment whose download completed (before that, its download
// acknowledges it).
bool deliveredHere(const Message& stored);

// --- deleted here ----------------------------------------------------------

// The received messages the user deleted on this device: a row of them that
// comes back is dropped, and acknowledged while the backend holds it "sent".
QSet<QString> deletedHere(const yorv::platform::Preferences* preferences, const QString& userId);

} // namespace ReceiveSteps
