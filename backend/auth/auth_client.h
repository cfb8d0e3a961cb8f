#pragma once

#include "backend/auth/session.h"
#include "backend/auth/user.h"
#include "backend/result.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace yorv::backend {

namespace detail {
struct ClientContext;
}

// Password accounts and the session of the auth service (/auth/v1).
// Lives on the interface thread; one per SupabaseClient.
class AuthClient : public QObject {
    Q_OBJECT

public:
    explicit AuthClient(std::shared_ptr<detail::ClientContext> context, QObject* parent = nullptr);
    ~AuthClient() override;

    // Loads the stored session. An expired one is refreshed first; one whose
    // refresh is refused as signed out is cleared. True when a session is
    // held afterwards (a network failure keeps the stored session).
    QCoro::Task<bool> restoreSession();

    // Registration; the answer must carry a session, else it is a failure
    // ("signup_without_session"). userMetadata becomes "user_metadata".
    QCoro::Task<Result<Session>> signUp(QString email, QString password, QJsonObject userMetadata = {});
    QCoro::Task<Result<Session>> signInWithPassword(QString email, QString password);
    // Exchanges the refresh token for a new pair. One refresh at a time:
    // concurrent callers share the one in flight, and so do other clients on
    // this thread holding the same refresh token. Network and 5xx
    // failures are retried with the same token; a refusal meaning "signed out"
    // ends the local session (signedOut). A new pair that comes back after a
    // sign-out or another sign-in is not taken up and fails as
    // "session_superseded".
    QCoro::Task<Result<Session>> refreshSession();
    // scope=local. 401/403/404 still end the local session; other failures
    // keep it and are reported. An answer that the account no longer exists
    // emits userDeleted before signedOut.
    QCoro::Task<Result<void>> signOut();
    // Adopts the session behind a refresh token that was obtained outside
    // this client (another process's refresh): exchanges it for a new pair,
    // stores the session and emits signedIn.
    QCoro::Task<Result<Session>> setSession(QString refreshToken);
    // GET /user with the current access token. An answer that the account
    // no longer exists emits userDeleted.
    QCoro::Task<Result<User>> fetchUser();

    std::optional<Session> currentSession() const { return m_session; }
    std::optional<User> currentUser() const;
    bool isSignedIn() const { return m_session.has_value(); }
    // The current access token, empty when signed out.
    QString accessToken() const;
    // What goes after "Bearer ": the access token, else the anon key.
    QString bearerToken() const;
    bool isRefreshing() const { return static_cast<bool>(m_refresh); }

    // The refusals of a refresh that mean the session is gone.
    static bool isSignedOutError(const BackendError& error);
    // Both error shapes of the auth service (2024-01-01 and legacy).
    static BackendError parseError(int httpStatus, const QByteArray& body);
    // The refusal of a request carrying the access token whose account has
    // been deleted (403 "user_not_found").
    static bool isUserDeletedError(const BackendError& error);

signals:
    void signedIn(const yorv::backend::Session& session);
    void tokenRefreshed(const yorv::backend::Session& session);
    void signedOut();
    // The auth service answered that the signed-in account no longer exists.
    void userDeleted();

private:
    struct InFlightRefresh;

    QCoro::Task<Result<Session>> performRefresh(QString refreshToken);
    // The token exchange itself, shared in the process by every client
    // refreshing the same token.
    static QCoro::Task<Result<Session>> exchangeRefreshToken(std::shared_ptr<detail::ClientContext> context,
                                                             QString refreshToken);
    static QCoro::Task<Result<Session>> requestSession(std::shared_ptr<detail::ClientContext> context, QString path,
                                                       QJsonObject body, bool isSignUp = false);
    // Adopts the session unless a sign-out or sign-in happened since the
    // generation was taken; true when adopted.
    QCoro::Task<bool> adoptSession(Session session, quint64 generation);
    QCoro::Task<void> endSession();

    std::shared_ptr<detail::ClientContext> m_context;
    std::optional<Session> m_session;
    std::shared_ptr<InFlightRefresh> m_refresh;
    // Bumped by every sign-out and sign-in: a refresh that started under an
    // older one never brings its session back.
    quint64 m_generation = 0;
};

} // namespace yorv::backend
