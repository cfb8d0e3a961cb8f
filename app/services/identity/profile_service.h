#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <optional>

namespace yorv::backend {
class SupabaseClient;
}

// The signed-in user's row of the backend table "profiles". Every operation
// answers a boolean and never fails towards its caller.
class ProfileService {
public:
    // Null means the process-wide client.
    explicit ProfileService(yorv::backend::SupabaseClient* client = nullptr);

    QCoro::Task<bool> createUserProfile(QString userId, QString username, std::optional<QString> displayName,
                                        std::optional<QString> avatarUrl = std::nullopt);
    QCoro::Task<bool> ensureCurrentUserProfile();
    QCoro::Task<bool> profileExists(QString userId);
    QCoro::Task<bool> updateUserProfile(std::optional<QString> avatarUrl, QString userId);

private:
    yorv::backend::SupabaseClient& client() const;
    QPointer<yorv::backend::SupabaseClient> m_client;
};
