#pragma once

#include "backend/auth/session_store.h"

// The backend client's session kept in secure storage ("backend_session").
// Loading prefers the versioned token pair of SecureTokenManager when it is
// newer (another process or the renewal may have replaced the tokens), so a
// restored client continues with the tokens that are valid now.
class SecureSessionStore final : public yorv::backend::SessionStore {
public:
    static inline const QString kSessionKey = QStringLiteral("backend_session");

    QCoro::Task<std::optional<yorv::backend::Session>> load() override;
    QCoro::Task<yorv::backend::Result<void>> save(yorv::backend::Session session) override;
    QCoro::Task<yorv::backend::Result<void>> clear() override;
};
