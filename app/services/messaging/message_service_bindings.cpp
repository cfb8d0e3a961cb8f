/*
 * Connects the messaging context to the application's account, encryption, query and database
 * services. bindApplicationServices stores functions in the context, which the engine later calls
 * with a user and a peer. Text, key and in-memory file work goes through one encryption service
 * handed out by engineEncryption, so keys prepared for a user can serve the decryptions that
 * follow. Streamed files take a service from encryptionService directly. runGuardedQuery stands
 * apart: it runs a REST call through the query service and reduces the response to its JSON or its
 * error.
 */
#include "backend/supabase_client.h"
#include "services/identity/encryption_service.h"
#include "services/identity/supabase_query_service.h"
#include "services/messaging/message_service_context.h"
#include "services/store/database_service.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include <QElapsedTimer>

namespace {

MessagingCipherText fromEncrypted(const EncryptedData& data)
{
    MessagingCipherText out;
    out.encrypted = data.encrypted;
    out.iv = data.iv;
    out.authTag = data.authTag;
    out.json = data.toJson();
    out.mediaMetadata = data.toJsonMediaMetadata();
    return out;
}

// The engine's encryption service during a burst of work for one user: its
// caches of the peers' keys and the shared keys serve every text of the
// burst, so a catch-up of many messages fetches a sender's key once. After
// a pause, or for another user, a fresh service starts (keys set up again
// in between are then read anew).
std::shared_ptr<EncryptionService> engineEncryption(const QString& userId)
{
    constexpr qint64 kBurstIdleMs = 30000;
    static std::shared_ptr<EncryptionService> service;
    static QString owner;
    static QElapsedTimer lastUse;
    // The pause is counted from the latest use, not from the creation: uses at 0 s, 20 s and 40 s
    // all share one service, while a use at 0 s and the next at 31 s do not. The validity test
    // covers a timer that was never started.
    if (!service || owner != userId || !lastUse.isValid() || lastUse.elapsed() > kBurstIdleMs) {
        service = encryptionService();
        owner = userId;
    }
    lastUse.start();
    return service;
}

QCoro::Task<MessagingCipherText> encryptText(QString plain, QString userId, QString recipientId, QString conversationId)
{
    // The local pointer stays in the coroutine frame across the await. If a call for another user
    // replaces the shared service meanwhile, the one working here lives until its task is done.
    std::shared_ptr<EncryptionService> service = engineEncryption(userId);
    const EncryptedData data = co_await service->encryptMessage(plain, userId, recipientId, conversationId);
    co_return fromEncrypted(data);
}

QCoro::Task<QString> decryptText(MessagingCipherText cipher, QString userId, QString senderId, QString conversationId)
{
    std::shared_ptr<EncryptionService> service = engineEncryption(userId);
    // Decryption is given just the ciphertext, the nonce and the tag; the two JSON forms of the
    // cipher are not passed on.
    EncryptedData data;
    data.encrypted = cipher.encrypted;
    data.iv = cipher.iv;
    data.authTag = cipher.authTag;
    const QString plain = co_await service->decryptMessage(data, userId, senderId, conversationId);
    co_return plain;
}

QCoro::Task<void> prepareKeys(QString userId, QStringList senderIds)
{
    std::shared_ptr<EncryptionService> service = engineEncryption(userId);
    co_await service->prepareKeysForReceiving(senderIds);
}

QCoro::Task<MessagingCipherText> encryptFile(QByteArray bytes, QString userId, QString recipientId,
                                             QString conversationId)
{
    std::shared_ptr<EncryptionService> service = engineEncryption(userId);
    const EncryptedData data = co_await service->encryptFileData(bytes, userId, recipientId, conversationId);
    co_return fromEncrypted(data);
}

QCoro::Task<MessagingCipherText> encryptFileStreaming(QString sourcePath, QString targetPath, QString userId,
                                                     QString recipientId, QString conversationId)
{
    // Bypasses engineEncryption, so a long file neither extends the burst nor replaces the service
    // that texts are using.
    std::shared_ptr<EncryptionService> service = encryptionService();
    const EncryptedData data =
        co_await service->encryptFileToPath(sourcePath, targetPath, userId, recipientId, conversationId);
    co_return fromEncrypted(data);
}

} // namespace

QCoro::Task<MessagingQueryResult> runGuardedQuery(QString label, MessagingContext::RestCall call, int attempts,
                                                  std::chrono::milliseconds timeout)
{
    const SupabaseQueryService::QueryFn<yorv::backend::RestResponse> fn = call;
    yorv::backend::Result<yorv::backend::RestResponse> result =
        co_await SupabaseQueryService::query<yorv::backend::RestResponse>(label, fn, attempts, timeout);
    // An error is handed on as a value, so the caller must test ok() before it reads the rows.
    if (!result.ok())
        co_return result.error();
    co_return std::move(result).value().data;
}

void MessagingContext::bindApplicationServices(MessagingContext& context)
{
    // The signed-in account of the sign-in service, else the backend session's.
    context.currentUserId = []() -> std::optional<QString> {
        // An account with an empty id counts as not signed in and falls through to the backend
        // session below.
        if (const std::optional<AuthUser> user = currentUserProvider(); user && !user->id.isEmpty())
            return user->id;
        // Asked before instance() is touched, so that a start without a backend gives "no
        // account".
        if (!yorv::backend::SupabaseClient::isInitialized())
            return std::nullopt;
        const auto user = yorv::backend::SupabaseClient::instance().auth().currentUser();
        if (!user || user->id.isEmpty())
            return std::nullopt;
        return user->id;
    };
    context.encryptMessage = encryptText;
    context.startSendKeyCheck = [](QString userId, QString peerId) {
        // Goes through engineEncryption so that the check runs on the same instance that
        // encryptText gets for this user moments later.
        engineEncryption(userId)->startSendKeyCheck(peerId);
    };
    context.decryptMessage = decryptText;
    context.prepareSenderKeys = prepareKeys;
    context.encryptFileData = encryptFile;
    context.encryptFileToPath = encryptFileStreaming;
    context.storeOnDisk = []() { return DatabaseService::instance().database().onDisk(); };
}
