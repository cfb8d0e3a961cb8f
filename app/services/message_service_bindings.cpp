/*
 * Fills a MessagingContext with the application's account, query and encryption services, so that
 * messaging code calls plain functions and needs no knowledge of those services.
 * bindApplicationServices has to run before anything calls through these function slots. The bound
 * adapters are coroutines that convert between EncryptedData and MessagingCipherText, or from
 * QueryResult to MessagingQueryResult. Queries bound here go through SupabaseQueryService, not
 * through MessageServiceQueryRunner.
 */
#include "backend/supabase_client.h"
#include "services/encryption_service.h"
#include "services/message_service_query_runner.h"
#include "services/supabase_query_service.h"
#include "yorv_login/providers/yorv_auth_provider.h"

namespace {

// Both JSON forms are built here, while the EncryptedData is at hand; sendMedia later passes
// mediaMetadata on to the upload.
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

QCoro::Task<MessagingQueryResult> runGuarded(QString label, MessagingContext::RestCall call, int attempts,
                                             std::chrono::milliseconds timeout)
{
    const SupabaseQueryService::QueryFn<yorv::backend::RestResponse> fn = call;
    const QueryResult<yorv::backend::RestResponse> result =
        co_await SupabaseQueryService::query<yorv::backend::RestResponse>(label, fn, attempts, timeout);
    // A success without data counts as a failure, and a failure that carries no error gets the
    // text "query failed".
    if (result.isSuccess && result.data)
        co_return MessagingQueryResult::success(result.data->data);
    co_return MessagingQueryResult::failure(result.error.value_or(QStringLiteral("query failed")));
}

QCoro::Task<MessagingCipherText> encryptText(QString plain, QString userId, QString recipientId, QString conversationId)
{
    // The local shared_ptr keeps the service alive while the coroutine is suspended; the
    // parameters are taken by value so that they live in the coroutine frame too.
    std::shared_ptr<EncryptionService> service = encryptionService();
    const EncryptedData data = co_await service->encryptMessage(plain, userId, recipientId, conversationId);
    co_return fromEncrypted(data);
}

QCoro::Task<QString> decryptText(MessagingCipherText cipher, QString userId, QString senderId, QString conversationId)
{
    std::shared_ptr<EncryptionService> service = encryptionService();
    EncryptedData data;
    // Decryption gets just these three fields; the cipher's json and mediaMetadata are not used.
    data.encrypted = cipher.encrypted;
    data.iv = cipher.iv;
    data.authTag = cipher.authTag;
    const QString plain = co_await service->decryptMessage(data, userId, senderId, conversationId);
    co_return plain;
}

QCoro::Task<MessagingCipherText> encryptFile(QByteArray bytes, QString userId, QString recipientId,
                                             QString conversationId)
{
    std::shared_ptr<EncryptionService> service = encryptionService();
    const EncryptedData data = co_await service->encryptFileData(bytes, userId, recipientId, conversationId);
    co_return fromEncrypted(data);
}

QCoro::Task<MessagingCipherText> encryptFileStreaming(QString sourcePath, QString targetPath, QString userId,
                                                     QString recipientId, QString conversationId)
{
    std::shared_ptr<EncryptionService> service = encryptionService();
    const EncryptedData data =
        co_await service->encryptFileToPath(sourcePath, targetPath, userId, recipientId, conversationId);
    co_return fromEncrypted(data);
}

} // namespace

void bindApplicationServices(MessagingContext& context)
{
    // The signed-in account of the sign-in service, else the backend session's.
    context.currentUserId = []() -> std::optional<QString> {
        // Looked up on each call, so a change of account needs no new binding. An empty id counts
        // as no user and falls through to the backend session.
        if (const std::optional<AuthUser> user = currentUserProvider(); user && !user->id.isEmpty())
            return user->id;
        // Has to come before instance() is used; without an initialized backend the answer is no
        // user.
        if (!yorv::backend::SupabaseClient::isInitialized())
            return std::nullopt;
        const auto user = yorv::backend::SupabaseClient::instance().auth().currentUser();
        if (!user || user->id.isEmpty())
            return std::nullopt;
        return user->id;
    };
    context.guardedQuery = runGuarded;
    context.encryptMessage = encryptText;
    context.decryptMessage = decryptText;
    context.encryptFileData = encryptFile;
    context.encryptFileToPath = encryptFileStreaming;
}
