#pragma once

#include "services/avatar_service.h"

#include <QPointer>

#include <memory>

class ProfileService;

namespace yorv::backend {
class SupabaseClient;
}

// The avatar upload the profile setup needs while no media pipeline has
// installed its service: the picture as a 400 × 400 JPEG of quality 85 in
// the bucket "avatars", its public address written to the profile.
class OnboardingAvatarService final : public AvatarService {
public:
    static inline const QString kBucket = QStringLiteral("avatars");
    static constexpr int kSide = 400;
    static constexpr int kQuality = 85;

    // Null client means the process-wide one.
    explicit OnboardingAvatarService(yorv::backend::SupabaseClient* client = nullptr);
    ~OnboardingAvatarService() override;

    QCoro::Task<std::optional<QString>> uploadAndSetAvatar(QString imageFile, QString userId) override;

    // The installed service when there is one, else this one.
    static std::shared_ptr<AvatarService> make(yorv::backend::SupabaseClient* client = nullptr);

private:
    QPointer<yorv::backend::SupabaseClient> m_client;
    std::shared_ptr<ProfileService> m_profileService;
};
