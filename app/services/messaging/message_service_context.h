#pragma once

#include "backend/rest/rest_response.h"
#include "backend/result.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace yorv::backend {
class SupabaseClient;
}
namespace yorv::platform {
class Preferences;
}

// Ciphertext of a text or a file as the messaging engine hands it on: the
// base64 ciphertext with its tag, the nonce, and the two metadata forms the
// encryption service defines for the backend row and the upload task.
struct MessagingCipherText {
    QString encrypted;
    QString iv;
    std::optional<QString> authTag;
    QJsonObject json;          // "encryption_metadata" of a text row
    QJsonObject mediaMetadata; // kept with an upload task
};

// The answer of a guarded backend table query: the rows (or the one object)
// or the typed error of the last attempt. Never an exception for ordinary
// failures.
using MessagingQueryResult = yorv::backend::Result<QJsonValue>;

// True for null, an empty list and an empty object: "nothing found".
bool isEmptyAnswer(const QJsonValue& data);

// The application's guarded query runner (SupabaseQueryService) over a REST call.
QCoro::Task<MessagingQueryResult> runGuardedQuery(QString label,
                                                  std::function<QCoro::Task<yorv::backend::Result<yorv::backend::RestResponse>>()> call,
                                                  int attempts, std::chrono::milliseconds timeout);

// What the messaging engine reads from the rest of the application: the
// signed-in account, the backend client, the guarded query runner, the
// encryption service, the preferences, the lifecycle and connectivity state.
// The process default binds them to the application's own services; tests
// and tools (a headless peer) put in their own.
struct MessagingContext {
    using RestCall = std::function<QCoro::Task<yorv::backend::Result<yorv::backend::RestResponse>>()>;

    // The id of the signed-in account, or none.
    std::function<std::optional<QString>()> currentUserId;
    // The backend client; null when there is none.
    std::function<yorv::backend::SupabaseClient*()> client;
    // Runs a table query with the given attempts and per-attempt time-out
    // (the application's SupabaseQueryService unless replaced).
    std::function<QCoro::Task<MessagingQueryResult>(QString label, RestCall call, int attempts,
                                                    std::chrono::milliseconds timeout)>
        guardedQuery = runGuardedQuery;
    // The encryption service's operations, on a fresh instance per call.
    std::function<QCoro::Task<MessagingCipherText>(QString plain, QString userId, QString recipientId,
                                                   QString conversationId)>
        encryptMessage;
    std::function<QCoro::Task<QString>(MessagingCipherText data, QString userId, QString senderId,
                                       QString conversationId)>
        decryptMessage;
    // Before the rows of many senders are decrypted: their keys read at
    // once (a hundred senders a request), so that each decryption asks
    // nothing more; unset: each decryption asks for its sender's key.
    std::function<QCoro::Task<void>(QString userId, QStringList senderIds)> prepareSenderKeys;
    // Starts the check of the peer's key that the next text to it makes, as
    // soon as a send knows its peer; unset: the encryption checks on its own.
    std::function<void(QString userId, QString peerId)> startSendKeyCheck;
    std::function<QCoro::Task<MessagingCipherText>(QByteArray bytes, QString userId, QString recipientId,
                                                   QString conversationId)>
        encryptFileData;
    // Streams a file into its encrypted twin (ciphertext then tag) without
    // holding it in memory; `encrypted` of the result stays empty.
    std::function<QCoro::Task<MessagingCipherText>(QString sourcePath, QString targetPath, QString userId,
                                                   QString recipientId, QString conversationId)>
        encryptFileToPath;
    // The preferences store; null when none is registered.
    std::function<yorv::platform::Preferences*()> preferences;
    // The application's lifecycle state by name ("resumed", "inactive",
    // "paused", "hidden", "detached"), or empty when none was reported.
    std::function<QString()> lifecycleState;
    // False only when the platform reports no connection at all.
    std::function<bool()> hasConnection;
    // Waits until the rows the store committed so far are on the disk
    // (AppDatabase::onDisk); false when the disk did not take them. An
    // acknowledgement vouches for its row outside the store, so none leaves
    // before. Unset: nothing to wait for.
    std::function<QCoro::Task<bool>()> storeOnDisk;

    // The application's own services. Made once; callers may replace members.
    static std::shared_ptr<MessagingContext> processDefault();
    // Overrides the lifecycle state the process default reports (the shell
    // reports its window state here; headless tools report "resumed").
    static void setLifecycleStateOverride(std::optional<QString> state);

    // Binds the signed-in account and the encryption service of the application.
    static void bindApplicationServices(MessagingContext& context);

    bool isResumed() const { return lifecycleState && lifecycleState() == QLatin1String("resumed"); }
};
