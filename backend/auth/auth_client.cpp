/*
 * Signs accounts up, in and out over HTTP and keeps one current session, both in memory and in the
 * session store. A token answer passes from requestSession, which turns it into a Result, to
 * adoptSession, which stores it and then makes it current; only then is a signal emitted. The
 * client may be destroyed during a co_await, so methods check a QPointer before touching members
 * again. m_generation tells a resumed coroutine that the session changed hands while it slept.
 * Refreshes are shared twice: through m_refresh inside one client, and through a table keyed by
 * token between the clients of a thread.
 */
#include "backend/auth/auth_client.h"

#include "backend/auth/session_store.h"
#include "backend/core/client_context.h"
#include "backend/core/completion.h"

#include <QCoroTimer>
#include <QHash>
#include <QJsonDocument>
#include <QPointer>
#include <QUrlQuery>

namespace yorv::backend {

namespace {

const QByteArray kApiVersion = "2024-01-01";
constexpr std::chrono::seconds kRestoreMargin{60};

// The order of the keys is their priority, and an empty string counts as absent:
// {"msg":"","message":"Bad"} gives "Bad". Without a match the result is an empty string.
QString firstString(const QJsonObject& object, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isString() && !value.toString().isEmpty())
            return value.toString();
    }
    return {};
}

// Meant for a response whose answered() is false. Keeps a timeout apart from other network
// failures.
BackendError noAnswer(const detail::HttpResponse& response)
{
    return response.timedOut ? BackendError::timeout(response.failure)
                             : BackendError::network(response.failure);
}

// The query comes separately from the path because it is set on the finished URL. The bearer
// starts as the anon key, which suits sign-up and token requests; signOut and fetchUser replace it
// with the access token.
detail::HttpRequest authRequest(const detail::ClientContext& context, const QString& path,
                                const QString& query, QByteArray method)
{
    detail::HttpRequest request;
    request.method = std::move(method);
    request.url = context.serviceUrl(QStringLiteral("auth"), path);
    if (!query.isEmpty())
        request.url.setQuery(query);
    request.headers = {{"Content-Type", "application/json;charset=UTF-8"},
                       {"X-Supabase-Api-Version", kApiVersion}};
    request.bearer = context.options.anonKey;
    return request;
}

} // namespace

// One refresh that several callers wait for. The result must be set before the completion
// finishes, because waiters dereference it without a check. Being shared, it outlives the
// starter's reference for as long as a waiter holds it.
struct AuthClient::InFlightRefresh {
    detail::Completion completion;
    std::optional<Result<Session>> result;
};

// Fills in an in-memory store when the options bring none, so the other methods use the store
// without a null check. The default is written into the shared context, not just into this client.
AuthClient::AuthClient(std::shared_ptr<detail::ClientContext> context, QObject* parent)
    : QObject(parent), m_context(std::move(context))
{
    if (!m_context->options.sessionStore)
        m_context->options.sessionStore = std::make_shared<InMemorySessionStore>();
    m_context->auth = this;
}

AuthClient::~AuthClient() = default;

std::optional<User> AuthClient::currentUser() const
{
    if (!m_session)
        return std::nullopt;
    return m_session->user;
}

QString AuthClient::accessToken() const
{
    return m_session ? m_session->accessToken : QString();
}

// An empty access token is treated like no session at all, so the anon key takes its place.
QString AuthClient::bearerToken() const
{
    const QString token = accessToken();
    return token.isEmpty() ? m_context->options.anonKey : token;
}

// Status and code must both match: a 500 carrying "session_not_found" does not count, so a server
// failure cannot sign the user out. performRefresh ends the session on the strength of this
// answer.
bool AuthClient::isSignedOutError(const BackendError& error)
{
    static const QStringList codes{QStringLiteral("refresh_token_already_used"),
                                   QStringLiteral("refresh_token_not_found"),
                                   QStringLiteral("session_not_found"),
                                   QStringLiteral("session_expired"),
                                   QStringLiteral("user_banned")};
    return error.httpStatus >= 400 && error.httpStatus < 500 && codes.contains(error.code);
}

bool AuthClient::isUserDeletedError(const BackendError& error)
{
    return error.httpStatus == 403 && error.code == QLatin1String("user_not_found");
}

BackendError AuthClient::parseError(int httpStatus, const QByteArray& body)
{
    BackendError error;
    error.httpStatus = httpStatus;
    error.body = body;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error == QJsonParseError::NoError && document.isObject()) {
        const QJsonObject object = document.object();
        const QJsonValue code = object.value(QStringLiteral("code"));
        // A "code" that is not a string, as in {"code":400,"error_code":"user_banned"}, gives way
        // to "error_code".
        error.code = code.isString() ? code.toString() : object.value(QStringLiteral("error_code")).toString();
        error.message = firstString(object, {"msg", "message", "error_description", "error"});
        // With {"error":"invalid_grant","error_description":"Bad token"} the code becomes
        // "invalid_grant" and the message "Bad token". Without a description, "error" serves as
        // the message only and the code stays empty.
        if (error.code.isEmpty() && object.value(QStringLiteral("error_description")).isString())
            error.code = object.value(QStringLiteral("error")).toString();
        const QJsonValue weak = object.value(QStringLiteral("weak_password"));
        if (weak.isObject())
            error.details = QString::fromUtf8(QJsonDocument(weak.toObject()).toJson(QJsonDocument::Compact));
    } else {
        // Not a JSON object, for instance a proxy's HTML page. The message takes the first 200
        // bytes with whitespace collapsed; error.body still holds the whole answer.
        error.code = QStringLiteral("unexpected_response");
        error.message = QString::fromUtf8(body.left(200)).simplified();
    }
    if (error.message.isEmpty())
        error.message = QStringLiteral("Auth request failed");
    return error;
}

// Static and given its own share of the context, so the request can finish after the client is
// gone. It changes no session state; adopting the result is up to the caller.
QCoro::Task<Result<Session>> AuthClient::requestSession(std::shared_ptr<detail::ClientContext> context, QString path,
                                                       QJsonObject body, bool isSignUp)
{
    // Splits a path such as "/token?grant_type=password" into "/token" and "grant_type=password".
    // Without a question mark the query stays empty.
    const int query = path.indexOf(QLatin1Char('?'));
    auto request = authRequest(*context, path.left(query < 0 ? path.size() : query),
                               query < 0 ? QString() : path.mid(query + 1), "POST");
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    const auto response = co_await detail::ClientContext::send(context, request);
    if (!response.answered())
        co_return noAnswer(response);
    if (!response.isSuccess())
        co_return parseError(response.status, response.body);
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        co_return BackendError::invalidResponse(response.status, QStringLiteral("auth answer is not a JSON object"));
    auto session = Session::fromJson(document.object());
    if (!session.ok()) {
        BackendError error = session.error();
        // Session::fromJson knows nothing of HTTP and reports status 0, so the real status is put
        // in here.
        error.httpStatus = response.status;
        if (isSignUp) {
            // A bare user: the account waits for confirmation or already exists.
            error.code = QStringLiteral("signup_without_session");
            error.message = QStringLiteral("Sign-up answered without a session");
        }
        co_return error;
    }
    co_return session;
}

// Every new session from the service becomes current through here. The generation is checked
// before the save, so a stale session never reaches the store, and again after it, because the
// client can change while the store works.
QCoro::Task<bool> AuthClient::adoptSession(Session session, quint64 generation)
{
    QPointer<AuthClient> self(this);
    if (generation != m_generation)
        co_return false;
    auto store = m_context->options.sessionStore;
    // Stored before it becomes current, so there is no moment in which the client uses a new token
    // pair that the store has not yet been asked to keep.
    const auto saved = co_await store->save(session);
    if (!self)
        co_return false;
    if (generation != m_generation) {
        // Signed out (or in as someone else) while storing: the session
        // must not come back, neither here nor in the store, which keeps
        // what the change left.
        if (!m_session) {
            (void)co_await store->clear();
        } else {
            const Session kept = *m_session;
            (void)co_await store->save(kept);
        }
        co_return false;
    }
    // A failed save is logged but does not stop the adoption: the session then works from memory,
    // and the store may not have it at the next start.
    if (!saved.ok())
        m_context->log(LogLevel::Warning, QStringLiteral("session could not be stored: %1").arg(saved.error().toString()));
    // Same user and a different refresh token. If user A's r1 is replaced by r2, the generation
    // stays at, say, 4; if user B's session replaces it, the generation goes to 5 and work begun
    // under 4 is refused.
    const bool refreshOfSameSession = m_session && m_session->refreshToken != session.refreshToken
                                      && m_session->user.id == session.user.id;
    m_session = std::move(session);
    // A new sign-in makes any refresh still on its way stale; a refresh of
    // the session does not.
    if (!refreshOfSameSession)
        ++m_generation;
    co_return true;
}

// Memory is emptied and the generation raised before the first suspension, so whatever runs while
// the store is being cleared already sees a signed-out client. A store that cannot be cleared is
// only logged.
QCoro::Task<void> AuthClient::endSession()
{
    QPointer<AuthClient> self(this);
    auto store = m_context->options.sessionStore;
    // Remembered before the reset, so that signedOut is emitted only if there was a session to
    // end.
    const bool had = m_session.has_value();
    m_session.reset();
    ++m_generation;
    const auto cleared = co_await store->clear();
    if (!self)
        co_return;
    if (!cleared.ok())
        m_context->log(LogLevel::Warning, QStringLiteral("stored session could not be cleared: %1").arg(cleared.error().toString()));
    if (had)
        emit signedOut();
}

QCoro::Task<bool> AuthClient::restoreSession()
{
    QPointer<AuthClient> self(this);
    auto store = m_context->options.sessionStore;
    const quint64 generation = m_generation;
    auto loaded = co_await store->load();
    if (!self)
        co_return false;
    // Signed out (or in) while the store was read: what it held then is over.
    if (generation != m_generation)
        co_return isSignedIn();
    if (!loaded || !loaded->isValid()) {
        m_context->log(LogLevel::Debug, QStringLiteral("no stored session"));
        co_return false;
    }
    // Set directly instead of through adoptSession: the session is already in the store, so there
    // is nothing to save. The generation stays as it is and signedIn is not emitted.
    m_session = std::move(*loaded);
    m_context->log(LogLevel::Info, QStringLiteral("session restored for user %1").arg(m_session->user.id));
    // Tokens about to run out count as expired: with 50 seconds left the 60-second margin triggers
    // a refresh, with 70 it does not.
    if (m_session->expiresWithin(kRestoreMargin)) {
        const auto refreshed = co_await refreshSession();
        if (!self)
            co_return false;
        if (!refreshed.ok())
            m_context->log(LogLevel::Warning, QStringLiteral("restored session not refreshed: %1").arg(refreshed.error().toString()));
    }
    // Asked anew because the refresh may have ended the session. After a mere network failure it
    // is still held, and the answer is true.
    co_return isSignedIn();
}

QCoro::Task<Result<Session>> AuthClient::signUp(QString email, QString password, QJsonObject userMetadata)
{
    QPointer<AuthClient> self(this);
    QJsonObject body{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
    if (!userMetadata.isEmpty())
        body.insert(QStringLiteral("data"), userMetadata);
    // The last argument marks a sign-up, so that an answer without a session gets its own error
    // code.
    auto result = co_await requestSession(m_context, QStringLiteral("/signup"), body, true);
    if (!self)
        co_return result;
    if (!result.ok()) {
        m_context->log(LogLevel::Warning, QStringLiteral("sign-up failed: %1").arg(result.error().toString()));
        co_return result;
    }
    // The generation is read once the answer is here, so only a change during the save makes this
    // session superseded.
    const bool adopted = co_await adoptSession(*result, m_generation);
    if (!self)
        co_return result;
    // Signed out, or in again, while the session was being stored: this
    // one is not the client's, and its caller must not take it up.
    if (!adopted)
        co_return BackendError::sessionSuperseded();
    m_context->log(LogLevel::Info, QStringLiteral("signed up user %1").arg(result->user.id));
    emit signedIn(*m_session);
    co_return result;
}

QCoro::Task<Result<Session>> AuthClient::signInWithPassword(QString email, QString password)
{
    QPointer<AuthClient> self(this);
    const QJsonObject body{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
    auto result = co_await requestSession(m_context, QStringLiteral("/token?grant_type=password"), body);
    if (!self)
        co_return result;
    if (!result.ok()) {
        m_context->log(LogLevel::Warning, QStringLiteral("sign-in failed: %1").arg(result.error().toString()));
        co_return result;
    }
    // As in signUp, the generation is read after the answer, so it guards the save and not the
    // request.
    const bool adopted = co_await adoptSession(*result, m_generation);
    if (!self)
        co_return result;
    // Signed out, or in again, while the session was being stored: this
    // one is not the client's, and its caller must not take it up.
    if (!adopted)
        co_return BackendError::sessionSuperseded();
    m_context->log(LogLevel::Info, QStringLiteral("signed in user %1").arg(result->user.id));
    emit signedIn(*m_session);
    co_return result;
}

QCoro::Task<Result<Session>> AuthClient::refreshSession()
{
    // A joining caller touches only its own reference to the shared state after the wait, never a
    // member, so it needs no QPointer.
    if (m_refresh) {
        auto inFlight = m_refresh;
        co_await detail::Completion::wait(&inFlight->completion, std::chrono::milliseconds(-1));
        co_return Result<Session>(*inFlight->result);  // copy: shared by every waiter
    }
    if (!m_session)
        co_return BackendError::notSignedIn();
    QPointer<AuthClient> self(this);
    auto inFlight = std::make_shared<InFlightRefresh>();
    // Published before the first co_await, so that a call arriving during the exchange joins this
    // one instead of starting another.
    m_refresh = inFlight;
    auto result = co_await performRefresh(m_session->refreshToken);
    // The order matters: result first, since waiters read it at once; then m_refresh is released,
    // so a waiter that refreshes again starts afresh; finish last. Waiters are released even when
    // the client is gone.
    inFlight->result = result;
    if (self && self->m_refresh == inFlight)
        self->m_refresh.reset();
    inFlight->completion.finish();
    co_return result;
}

QCoro::Task<Result<Session>> AuthClient::exchangeRefreshToken(std::shared_ptr<detail::ClientContext> context,
                                                              QString refreshToken)
{
    // Keyed by the token: two clients of one session send one request between
    // them (a second would count as reuse on the server). Per thread, since a
    // waiter resumes on the thread that finishes the exchange.
    thread_local QHash<QString, std::weak_ptr<InFlightRefresh>> inFlightByToken;
    // The table holds weak pointers, so an entry does not keep an exchange alive. One that has
    // expired yields null, and a new exchange starts.
    if (auto shared = inFlightByToken.value(refreshToken).lock()) {
        co_await detail::Completion::wait(&shared->completion, std::chrono::milliseconds(-1));
        co_return Result<Session>(*shared->result);
    }
    auto inFlight = std::make_shared<InFlightRefresh>();
    inFlightByToken.insert(refreshToken, inFlight);
    const QJsonObject body{{QStringLiteral("refresh_token"), refreshToken}};
    const auto delays = context->options.refreshRetryDelays;
    std::optional<Result<Session>> result;
    for (int attempt = 0;; ++attempt) {
        result.emplace(co_await requestSession(context, QStringLiteral("/token?grant_type=refresh_token"), body));
        // Stops on success, on an error that a retry cannot help, or when the delays are used up.
        // Three delays allow up to four requests, with one delay before each repeat.
        if (result->ok() || !result->error().isRetryable() || attempt >= delays.size())
            break;
        context->log(LogLevel::Warning, QStringLiteral("refresh failed (%1); retrying").arg(result->error().toString()));
        co_await QCoro::sleepFor(delays.at(attempt));
    }
    inFlight->result = *result;
    // Taken out before the waiters are released, so that one of them asking again with this token
    // does not find the finished exchange.
    if (inFlightByToken.value(refreshToken).lock() == inFlight)
        inFlightByToken.remove(refreshToken);
    inFlight->completion.finish();
    co_return Result<Session>(*result);
}

// Wraps the shared exchange with what concerns this client: adopting the new pair, or ending the
// session if the refusal says so. The generation is taken before the exchange, so a change at any
// time during it is noticed.
QCoro::Task<Result<Session>> AuthClient::performRefresh(QString refreshToken)
{
    QPointer<AuthClient> self(this);
    auto context = m_context;
    const quint64 generation = m_generation;
    std::optional<Result<Session>> result;
    result.emplace(co_await exchangeRefreshToken(context, refreshToken));
    // With the client gone nobody adopted the new pair, so success is reported as superseded; an
    // error is passed on as it is.
    if (!self)
        co_return result->ok() ? Result<Session>(BackendError::sessionSuperseded()) : *result;
    // A session replaced meanwhile (sign-out, another sign-in) is not overwritten.
    const bool current = generation == m_generation && m_session && m_session->refreshToken == refreshToken;
    if (result->ok()) {
        // A session this client did not take up is nobody's to keep: the
        // caller must not store it either.
        bool adopted = false;
        if (current)
            adopted = co_await adoptSession(result->value(), generation);
        if (!self || !adopted)
            co_return BackendError::sessionSuperseded();
        context->log(LogLevel::Info, QStringLiteral("session refreshed for user %1").arg(m_session->user.id));
        emit tokenRefreshed(*m_session);
        co_return *result;
    }
    const BackendError& error = result->error();
    context->log(LogLevel::Warning, QStringLiteral("refresh failed: %1").arg(error.toString()));
    // A refresh token the service rejects as malformed would fail again each time, so it ends the
    // session like a signed-out refusal.
    const bool malformed = error.httpStatus == 400 && error.code == QLatin1String("validation_failed");
    // Only while the refused token is still the current one; a late refusal of an old token must
    // not end a newer session.
    if (current && (isSignedOutError(error) || malformed))
        co_await endSession();
    co_return *result;
}

// Works with or without a current session. Unlike the sign-in methods it takes the generation
// before the exchange, so a sign-out or another sign-in during the request also supersedes it.
QCoro::Task<Result<Session>> AuthClient::setSession(QString refreshToken)
{
    if (refreshToken.isEmpty())
        co_return BackendError::notSignedIn();
    QPointer<AuthClient> self(this);
    auto context = m_context;
    const quint64 generation = m_generation;
    std::optional<Result<Session>> result;
    result.emplace(co_await exchangeRefreshToken(context, refreshToken));
    if (!self || !result->ok())
        co_return *result;
    const bool adopted = co_await adoptSession(result->value(), generation);
    if (!self)
        co_return *result;
    // Set twice at once with one token: the other call adopted this very session.
    if (!adopted && m_session && m_session->refreshToken == result->value().refreshToken)
        co_return *result;
    if (!adopted)
        co_return BackendError::sessionSuperseded();
    context->log(LogLevel::Info, QStringLiteral("session adopted for user %1").arg(m_session->user.id));
    emit signedIn(*m_session);
    co_return *result;
}

QCoro::Task<Result<void>> AuthClient::signOut()
{
    // Already signed out counts as success, and no request is sent.
    if (!m_session)
        co_return Result<void>{};
    QPointer<AuthClient> self(this);
    auto context = m_context;
    auto request = authRequest(*context, QStringLiteral("/logout"), QStringLiteral("scope=local"), "POST");
    request.bearer = m_session->accessToken;
    const auto response = co_await detail::ClientContext::send(context, request);
    if (!self)
        co_return Result<void>{};
    const int status = response.status;
    if (!response.answered())
        co_return noAnswer(response);
    // With 401, 403 or 404 there is nothing left on the server to sign out of, so the local
    // session ends as after a success. Other failures, such as a 500, return here with the session
    // kept.
    if (!response.isSuccess() && status != 401 && status != 403 && status != 404) {
        auto error = parseError(status, response.body);
        context->log(LogLevel::Warning, QStringLiteral("sign-out failed: %1").arg(error.toString()));
        co_return error;
    }
    // Emitted while m_session is still set, so a listener can still read whose account it was.
    if (!response.isSuccess() && isUserDeletedError(parseError(status, response.body)))
        emit userDeleted();
    co_await endSession();
    if (self)
        context->log(LogLevel::Info, QStringLiteral("signed out"));
    co_return Result<void>{};
}

// Returns the user without writing it into the session, so currentUser() keeps its earlier value.
// A deleted account is only announced here; ending the session is left to others.
QCoro::Task<Result<User>> AuthClient::fetchUser()
{
    if (!m_session)
        co_return BackendError::notSignedIn();
    QPointer<AuthClient> self(this);
    auto context = m_context;
    auto request = authRequest(*context, QStringLiteral("/user"), QString(), "GET");
    request.bearer = m_session->accessToken;
    const auto response = co_await detail::ClientContext::send(context, request);
    if (!response.answered())
        co_return noAnswer(response);
    if (!response.isSuccess()) {
        BackendError error = parseError(response.status, response.body);
        if (self && isUserDeletedError(error)) {
            context->log(LogLevel::Warning, QStringLiteral("the signed-in account no longer exists"));
            emit self->userDeleted();
        }
        co_return error;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        co_return BackendError::invalidResponse(response.status, QStringLiteral("user answer is not a JSON object"));
    QJsonObject object = document.object();
    // Accepts the user either bare or wrapped as {"user":{...}}.
    if (object.value(QStringLiteral("user")).isObject())
        object = object.value(QStringLiteral("user")).toObject();
    auto user = User::fromJson(object);
    if (!user.ok())
        co_return BackendError::invalidResponse(response.status, QStringLiteral("user answer without id"));
    co_return user;
}

} // namespace yorv::backend
