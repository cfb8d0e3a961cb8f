#pragma once

#include "yorv_login/models/auth_result.h"

#include <QCoroTask>
#include <QPointer>

namespace yorv::backend {
class SupabaseClient;
}

// User-name accounts over the backend's e-mail accounts: the sign-in e-mail
// is the user name followed by the sign-in domain suffix (a deployment
// setting: YORV_SIGNIN_DOMAIN at build or run time, "@yorv.chat" built in).
class YorvAuthService {
public:
    // Null means the process-wide client.
    explicit YorvAuthService(yorv::backend::SupabaseClient* client = nullptr, QString domainSuffix = {});

    static QString defaultDomainSuffix();
    QString domainSuffix() const { return m_domainSuffix; }

    QCoro::Task<AuthResult> signInWithUsername(QString username, QString password);
    // Refuses user names outside 3-30 characters before asking the backend.
    QCoro::Task<AuthResult> registerWithUsername(QString username, QString password);
    std::optional<AuthUser> getCurrentUser() const;
    // Throws yorv::backend::BackendException when the backend refuses.
    QCoro::Task<void> signOut();
    // Removes the plain copies of the session's tokens ("user_jwt_token",
    // "user_refresh_token") the shell keeps; every way a session ends calls it.
    static QCoro::Task<void> removeSessionCopies();

    QString usernameToEmail(const QString& username) const { return username + m_domainSuffix; }
    QString emailToUsername(const QString& email) const;

    // The backend client it signs in with: the given one, else the process's.
    yorv::backend::SupabaseClient& client() const;

private:
    QPointer<yorv::backend::SupabaseClient> m_client;
    QString m_domainSuffix;
};
