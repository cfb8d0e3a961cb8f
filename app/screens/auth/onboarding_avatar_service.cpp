/*
 * Turns an image file into a square JPEG, uploads it and then records its public address in the
 * profile, so the profile is written only after a successful upload. Failures reported as a result
 * or a std::exception are logged and end in an empty optional. The coroutine keeps its own copies
 * of the members, because the service may be destroyed while it waits.
 */
#include "screens/auth/onboarding_avatar_service.h"

#include "services/profile_service.h"
#include "utils/logger.h"
#include "widgets/image_picker/image_file_loader.h"

#include "backend/supabase_client.h"

#include <QDateTime>

#include <stdexcept>

using yorv::backend::SupabaseClient;

OnboardingAvatarService::OnboardingAvatarService(SupabaseClient* client)
    : m_client(client), m_profileService(std::make_shared<ProfileService>(client))
{
}

OnboardingAvatarService::~OnboardingAvatarService() = default;

std::shared_ptr<AvatarService> OnboardingAvatarService::make(SupabaseClient* client)
{
    // A throwing create() is what selects the fallback; client matters only then, since create()
    // does not take it.
    try {
        return AvatarService::create();
    } catch (const std::exception&) {
        return std::make_shared<OnboardingAvatarService>(client);
    }
}

QCoro::Task<std::optional<QString>> OnboardingAvatarService::uploadAndSetAvatar(QString imageFile, QString userId)
{
    // Nothing of this object is touched after the first wait.
    auto profileService = m_profileService;
    QPointer<SupabaseClient> explicitClient = m_client;
    // Taken before the first wait, this tells a client that dies during the work from one that was
    // never given; later both are just null pointers.
    const bool ownClient = !m_client.isNull();
    try {
        const EncodedImage jpeg = co_await ImageFileLoader::squareJpeg(imageFile, kSide, kQuality);
        if (!jpeg.ok()) {
            if (!jpeg.decoded)
                Logger::error(QStringLiteral("❌ Failed to decode image: ") + jpeg.error);
            else
                Logger::error(QStringLiteral("❌ Image compression failed: ") + jpeg.error);
            Logger::error(QStringLiteral("❌ Failed to compress image"));
            co_return std::nullopt;
        }
        // Every upload is a new object; an older picture stays until it is
        // removed on purpose, after the new one is recorded.
        const QString path = userId + QStringLiteral("/avatar_") + QString::number(QDateTime::currentMSecsSinceEpoch())
                             + QStringLiteral(".jpg");
        yorv::backend::UploadOptions options;
        options.contentType = QStringLiteral("image/jpeg");
        // With upsert off, a path that already exists makes the upload fail instead of replacing
        // the stored picture.
        options.upsert = false;
        // The client can go away while the image is encoded. Throwing keeps an upload meant for a
        // given client from moving to the process-wide one.
        if (ownClient && !explicitClient)
            throw std::runtime_error("the backend client is gone");
        SupabaseClient& backend = explicitClient ? *explicitClient : SupabaseClient::instance();
        const auto bucket = backend.storage().from(kBucket);
        const auto uploaded = co_await bucket.upload(path, jpeg.bytes, options);
        if (!uploaded.ok()) {
            Logger::error(QStringLiteral("❌ Avatar upload failed: ") + uploaded.error().toString());
            co_return std::nullopt;
        }
        const QString address = bucket.publicUrl(path).toString();
        const std::optional<QString> avatarUrl = address;
        const bool updated = co_await profileService->updateUserProfile(avatarUrl, userId);
        if (!updated) {
            Logger::error(QStringLiteral("❌ Failed to update profile with avatar URL"));
            co_return std::nullopt;
        }
        co_return address;
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Avatar upload failed: ") + QString::fromUtf8(error.what()));
    }
    co_return std::nullopt;
}
