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

    // True when the row was inserted or this account's row was there
    // already; false on any failure, also when another account's profile
    // holds the user name (a row from before names were tied to accounts).
    QCoro::Task<bool> createUserProfile(QString userId, QString username, std::optional<QString> displayName,
                                        std::optional<QString> avatarUrl = std::nullopt);
    QCoro::Task<bool> ensureCurrentUserProfile();
    QCoro::Task<bool> profileExists(QString userId);
    QCoro::Task<bool> updateUserProfile(std::optional<QString> avatarUrl, QString userId);

private:
    // Whether the user has a row; nullopt when the look-up failed.
    QCoro::Task<std::optional<bool>> findProfile(QString userId);
    yorv::backend::SupabaseClient& client() const;
    QPointer<yorv::backend::SupabaseClient> m_client;
};
