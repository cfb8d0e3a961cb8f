/*
 * Takes a peer's row from its raw form to one that can be stored, or decides that it has to wait.
 * decryptOrHold turns a thrown failure into a value sorted by classify, and fileName goes through
 * it too, so a name is held under the same rule as a text. The account checks read the store's
 * current user at the time of the call, so their answer can be outdated after the caller's next
 * wait; storeIfAbsent hands the owner on with its options for that reason. Nothing here keeps
 * state between calls.
 */
#include "services/messaging/receive_steps.h"

#include "database/database_exception.h"
#include "services/identity/encryption_service.h"
#include "services/store/database_service.h"
#include "services/store/deleted_messages.h"
#include "utils/failure_text.h"
#include "utils/logger.h"
#include "utils/safe_file_name.h"
#include "utils/uuid.h"

namespace ReceiveSteps {

bool idsAreIds(const QString& messageId, const QString& senderId, const std::optional<QString>& conversationId)
{
    return Uuid::isVersion4(messageId) && Uuid::isValid(senderId) && (!conversationId || Uuid::isValid(*conversationId));
}

QString peerFileName(const QString& name)
{
    return SafeFileName::receivedName(name);
}

// failure must hold an exception: rethrowing a null exception_ptr is undefined. The encryption
// service's own kinds are tested first, and what none of them claims is judged by its C++ type.
Unreadable classify(std::exception_ptr failure)
{
    if (EncryptionService::isUnreadableCiphertext(failure))
        return Unreadable::badCiphertext;
    if (EncryptionService::isKeyUnavailable(failure))
        return Unreadable::senderKeyUnavailable;
    if (EncryptionService::isOwnKeyUnavailable(failure))
        return Unreadable::localFailure;
    // An exception_ptr shows its type only when rethrown. The last handler swallows everything
    // else, so the function returns unknown instead of throwing.
    try {
        std::rethrow_exception(failure);
    } catch (const DatabaseException&) {
        return Unreadable::localFailure;
    } catch (const std::bad_alloc&) {
        return Unreadable::localFailure;
    } catch (...) {
    }
    return Unreadable::unknown;
}

QString heldBecause(Unreadable reason)
{
    switch (reason) {
    case Unreadable::senderKeyUnavailable:
        return QStringLiteral("Sender key unavailable");
    case Unreadable::localFailure:
        return QStringLiteral("This device could not use its own key");
    // badCiphertext shares this text only to complete the switch: leftForLater is false for it, so
    // fileName never asks for its reason.
    case Unreadable::unknown:
    case Unreadable::badCiphertext:
        break;
    }
    return QStringLiteral("Decryption failed for a reason not known to be the message's");
}

QCoro::Task<Decryption> decryptOrHold(Decrypt decrypt, QString encrypted, QJsonObject metadata)
{
    Decryption out;
    std::exception_ptr failure;
    try {
        out.text = co_await decrypt(encrypted, metadata);
        co_return out;
    } catch (...) {
        failure = std::current_exception();
    }
    out.failure = classify(failure);
    out.failureText = failureText(failure);
    // For the held kinds text stays empty, so a caller has to look at leftForLater before it uses
    // text.
    if (*out.failure == Unreadable::badCiphertext)
        out.text = kUndecryptableText;
    co_return out;
}

QCoro::Task<FileName> fileName(Decrypt decrypt, std::optional<QString> name, bool encrypted, bool explainPlain)
{
    FileName out;
    if (!name || !encrypted) {
        if (explainPlain)
            Logger::info(QStringLiteral("🔐 SECURITY: Using filename from database (no encryption context)"));
    } else if (name->contains(QLatin1Char(':')) && name->size() > 20) {
        // Only a marked name with a colon and more than 20 characters gets here; "report:v2.pdf"
        // has 13 and is taken as plain. Parts 0, 1 and 2 are ciphertext, nonce and tag, and
        // further parts are ignored.
        const QStringList parts = name->split(QLatin1Char(':'));
        if (parts.size() < 3) {
            Logger::info(QStringLiteral("⚠️ SECURITY: Filename format not recognized, using as-is"));
        } else {
            const QJsonObject nameMetadata{{QStringLiteral("iv"), parts.at(1)}, {QStringLiteral("authTag"), parts.at(2)}};
            const Decryption decrypted = co_await decryptOrHold(decrypt, parts.at(0), nameMetadata);
            if (!decrypted.failure) {
                name = decrypted.text;
                Logger::info(QStringLiteral("🔐 SECURITY: Filename decrypted successfully"));
            } else if (decrypted.leftForLater()) {
                Logger::warning(QStringLiteral("⏳ SECURITY: Filename not decrypted now (%1), tried again later: %2")
                                    .arg(heldBecause(*decrypted.failure), decrypted.failureText));
                // Returns before name is copied to the result, so the ciphertext cannot be
                // mistaken for a usable name.
                out.leftForLater = true;
                co_return out;
            } else {
                Logger::info(QStringLiteral("⚠️ SECURITY: Could not decrypt filename, using as-is: %1")
                                 .arg(decrypted.failureText));
            }
        }
    } else if (explainPlain) {
        Logger::info(QStringLiteral("🔐 SECURITY: Using plain filename (not encrypted format)"));
    }
    // Cleaned after decryption, because path separators inside a ciphertext only show once it is
    // decrypted. Names used as they are pass through here as well.
    if (name)
        out.name = peerFileName(*name);
    co_return out;
}

QCoro::Task<bool> accountIsCurrent(DatabaseService* database, QString userId)
{
    if (!database || userId.isEmpty())
        co_return false;
    const std::optional<User> current = co_await database->getCurrentUser();
    co_return current && current->id == userId;
}

QCoro::Task<void> requireAccount(DatabaseService* database, QString userId)
{
    const bool current = co_await accountIsCurrent(database, userId);
    if (!current)
        throw AccountEnded();
}

QCoro::Task<QList<IncomingStoreOutcome>> storeIfAbsent(DatabaseService* database, QList<IncomingMessage> messages,
                                                       IncomingStoreOptions options)
{
    // An empty list ends here without opening a transaction.
    if (messages.isEmpty())
        co_return {};
    QList<IncomingStoreOutcome> outcomes = co_await database->insertMessagesIfNotExist(messages, std::move(options));
    co_return outcomes;
}

QSet<QString> stillSentIds(const QList<QJsonObject>& rows, const QString& userId)
{
    QSet<QString> ids;
    for (const QJsonObject& row : rows) {
        const QJsonValue id = row.value(QStringLiteral("id"));
        if (!id.isString() || row.value(QStringLiteral("status")) != QJsonValue(QStringLiteral("sent")))
            continue;
        // A row without "sender_id" reads as an empty string, which cannot equal a non-empty
        // userId, so it is kept.
        if (!userId.isEmpty() && row.value(QStringLiteral("sender_id")).toString() == userId)
            continue;
        ids.insert(id.toString());
    }
    return ids;
}

bool deliveredHere(const Message& stored)
{
    return stored.type == QLatin1String("text") || stored.downloadStatus == QLatin1String("completed");
}

QSet<QString> deletedHere(const yorv::platform::Preferences* preferences, const QString& userId)
{
    return DeletedMessages::of(preferences, userId);
}

} // namespace ReceiveSteps
