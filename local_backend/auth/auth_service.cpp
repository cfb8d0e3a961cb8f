/*
 * Answers the e-mail account endpoints: handle checks a request's size and JSON and picks the
 * method for its path. Sign-up and password sign-in first pass their limits, then return a
 * deferred answer; m_passwords calls back into createAccount or checkSignIn once the hashing or
 * the wait is over. These two and refreshGrant succeed through sessionAnswer, which signs an
 * access token and pairs it with a refresh token. Logout and user start from authenticate instead.
 * A session row names its current refresh token and a refresh token names its parent; refreshGrant
 * relies on both links.
 */
#include "auth/auth_service.h"

#include "auth/jwt.h"
#include "auth/password_hash.h"
#include "common/crypto.h"
#include "common/time_text.h"
#include "server/guarded_tcp_server.h"
#include "server/request_auth.h"
#include "server/server_config.h"
#include "store/store.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace yorv::local {

namespace {

constexpr int kMinPasswordLength = 6;
// Measured on the UTF-8 form: 37 letters "é" take 74 bytes and are refused.
constexpr int kMaxPasswordBytes = 72;
constexpr qint64 kMaxBodyBytes = 1024 * 1024;
// The window of the sign-up limit, as the hosted auth server counts it.
constexpr qint64 kSignUpWindowMs = 5 * 60 * 1000;

QString s(const char* text) { return QString::fromUtf8(text); }

// Picks the error format from the client's API version header. ISO dates sort as text in date
// order, so a plain string comparison is enough: "2023-12-31" gets the old shape, "2024-01-01" the
// new one. A missing or malformed header fails the pattern and gets the old shape.
bool newErrorShape(const HttpRequest& request)
{
    static const QRegularExpression datePattern(QStringLiteral(R"(^\d{4}-\d{2}-\d{2}$)"));
    const QString version = QString::fromLatin1(request.header("x-supabase-api-version")).trimmed();
    return datePattern.match(version).hasMatch() && version >= QStringLiteral("2024-01-01");
}

// Builds an error in either of two shapes. "code" is the text code in the new shape but the
// numeric HTTP status in the old one, where the text moves to "error_code". `extra` is copied
// first, so the fixed fields win if a key occurs in both.
HttpResponse authError(const HttpRequest& request, int status, const QString& code, const QString& message,
                       const QJsonObject& extra = {})
{
    QJsonObject body = extra;
    HttpResponse response;
    if (newErrorShape(request)) {
        body.insert(s("code"), code);
        body.insert(s("message"), message);
        response = HttpResponse::json(status, body);
        response.header("X-Supabase-Api-Version", "2024-01-01");
        if (code != s("weak_password"))
            response.header("x-sb-error-code", code.toUtf8());
    } else {
        body.insert(s("code"), status);
        body.insert(s("error_code"), code);
        body.insert(s("msg"), message);
        response = HttpResponse::json(status, body);
        response.header("x-sb-error-code", code.toUtf8());
    }
    return response;
}

// The pattern has no upper-case letters, so the caller must lower-case the address first, as
// signUp does. A host label holds at most 63 characters (1 + 61 + 1), and a host without a dot, as
// in "a@b", passes.
bool validEmail(const QString& email)
{
    // The shape the hosted auth server accepts (ASCII local part, one "@",
    // dot-separated host labels).
    static const QRegularExpression pattern(QStringLiteral(
        R"(^[a-z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*$)"));
    return pattern.match(email).hasMatch();
}

// What a later answer needs of its request: its headers and address, not
// its body (which holds the password).
HttpRequest withoutBody(const HttpRequest& request)
{
    HttpRequest kept = request;
    kept.body.clear();
    kept.body.squeeze();
    return kept;
}

// A later answer's own failure is answered too: nothing above it would.
void answerWith(const HttpRequest& request, const HttpResponse::Reply& reply, const std::function<HttpResponse()>& make)
{
    try {
        // make() runs inside the try because createAccount and signedIn throw when no transaction
        // can begin; the client then gets a 500 instead of no answer.
        reply(make());
    } catch (const std::exception&) {
        reply(authError(request, 500, s("unexpected_failure"),
                        s("Unexpected failure, please check server logs for more information")));
    }
}

// Refuses malformed tokens before the database is asked. The range must keep covering what
// mintRefreshToken makes, which is 32 characters of this alphabet.
bool wellFormedRefreshToken(const QString& token)
{
    static const QRegularExpression pattern(QStringLiteral(R"(^[A-Za-z0-9_-]{12,200}$)"));
    return pattern.match(token).hasMatch();
}

} // namespace

// The store, signer and config are held by reference and must outlive the service. The sign-up
// limit is copied here, while the token lifetime and the reuse interval are read from the config
// at each use.
AuthService::AuthService(Store& store, const JwtSigner& signer, const ServerConfig& config)
    : m_store(store),
      m_signer(signer),
      m_config(config),
      m_signIns(config.signInFreeFailures),
      m_signUpsByAddress(config.signUpsPerAddress, kSignUpWindowMs)
{
}

// Both callers pass at least 1 second, so Retry-After does not invite an immediate retry.
HttpResponse AuthService::rateLimited(const HttpRequest& request, int retryAfterSeconds) const
{
    HttpResponse refusal = authError(request, 429, s("over_request_rate_limit"), s("Request rate limit reached"));
    refusal.header("Retry-After", QByteArray::number(retryAfterSeconds));
    return refusal;
}

HttpResponse AuthService::handle(const HttpRequest& request, const QString& path)
{
    // Comes before parsing, so an oversized body does not reach the JSON parser. A body of exactly
    // 1048576 bytes still passes.
    if (request.body.size() > kMaxBodyBytes) {
        return authError(request, 413, s("request_entity_too_large"),
                         QStringLiteral("Request body too large (max %1 bytes)").arg(kMaxBodyBytes));
    }
    QJsonObject body;
    // A logout body is ignored and may be empty. Other POSTs need a JSON object, even on an
    // unknown path, which therefore answers 400 for a bad body before it can answer 404.
    if (request.method == "POST" && path != s("/logout")) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            return authError(request, 400, s("bad_json"),
                             s("Could not parse request body as JSON: ") + error.errorString());
        }
        body = doc.object();
    }
    if (path == s("/signup") && request.method == "POST")
        return signUp(request, body);
    if (path == s("/token") && request.method == "POST")
        return token(request, body);
    if (path == s("/logout") && request.method == "POST")
        return logout(request);
    if (path == s("/user") && request.method == "GET")
        return user(request);
    return authError(request, 404, s("not_found"), s("Not found"));
}

HttpResponse AuthService::signUp(const HttpRequest& request, const QJsonObject& body)
{
    const QString email = body.value(s("email")).toString().trimmed().toLower();
    const QString phone = body.value(s("phone")).toString();
    const QString password = body.value(s("password")).toString();
    if (email.isEmpty() && phone.isEmpty())
        return authError(request, 422, s("anonymous_provider_disabled"), s("Anonymous sign-ins are disabled"));
    if (password.isEmpty())
        return authError(request, 400, s("validation_failed"), s("Signup requires a valid password"));
    if (password.toUtf8().size() > kMaxPasswordBytes)
        return authError(request, 400, s("validation_failed"), s("Password cannot be longer than 72 characters"));
    // Counts code points, not UTF-16 units: three emoji outside the basic plane take six units but
    // count as 3, and are refused.
    if (password.toUcs4().size() < kMinPasswordLength) {
        return authError(request, 422, s("weak_password"), s("Password should be at least 6 characters."),
                         QJsonObject{{s("weak_password"), QJsonObject{{s("reasons"), QJsonArray{s("length")}}}}});
    }
    if (!phone.isEmpty() && !email.isEmpty())
        return authError(request, 400, s("validation_failed"), s("Only an email address or phone number should be provided on signup."));
    // With both fields empty or both filled already refused, an empty e-mail here means that a
    // phone number came alone.
    if (email.isEmpty())
        return authError(request, 400, s("phone_provider_disabled"), s("Phone signups are disabled"));
    if (email.size() > 255)
        return authError(request, 400, s("validation_failed"), s("An email address is too long"));
    if (!validEmail(email))
        return authError(request, 400, s("validation_failed"), s("Unable to validate email address: invalid format"));

    // As the hosted auth server limits sign-ups, per client address.
    const QString address = GuardedTcpServer::addressKey(request.peer);
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    // Counted after the checks above, so a mistyped form uses up no attempt, but before the
    // account lookup, so tries at registered addresses do count. The same nowMs goes to both
    // calls, so the refusal and its waiting time refer to the same moment.
    if (!m_signUpsByAddress.allow(address, nowMs))
        return rateLimited(request, m_signUpsByAddress.retryAfterSeconds(address, nowMs));
    // Spares the costly hashing when the e-mail is already taken. It does not replace the check in
    // createAccount, which runs after the hashing.
    if (m_store.db().scalar(s("SELECT 1 FROM auth_users WHERE email = ?"), {email}).isValid())
        return authError(request, 422, s("user_already_exists"), s("User already registered"));

    QJsonObject metadata;
    const QJsonValue data = body.value(s("data"));
    // Anything but an object under "data" is ignored, and the account starts with empty metadata.
    if (data.isObject())
        metadata = data.toObject();
    // The lambdas run after signUp has returned, so they hold copies of what they need; references
    // to its locals would dangle. Only the innermost one captures by reference, as answerWith
    // calls it at once.
    return HttpResponse::deferred([this, kept = withoutBody(request), email, metadata,
                                   password](const HttpResponse::Reply& reply) {
        m_passwords.hash(password, [this, kept, email, metadata, reply](const QString& hashed) {
            answerWith(kept, reply, [&] { return createAccount(kept, email, metadata, hashed); });
        });
    });
}

// Runs once the hash is ready. The account and its first session are written in one transaction,
// so that a failed session does not leave an account behind whose owner was told that the sign-up
// failed.
HttpResponse AuthService::createAccount(const HttpRequest& request, const QString& email, const QJsonObject& metadata,
                                        const QString& passwordHash)
{
    Database& db = m_store.db();
    // Another sign-up of the e-mail may have been stored while this one hashed.
    if (db.scalar(s("SELECT 1 FROM auth_users WHERE email = ?"), {email}).isValid())
        return authError(request, 422, s("user_already_exists"), s("User already registered"));
    const QString userId = newUuid();
    const qint64 now = nowMicros();
    Transaction tx(db);
    if (!tx.active())
        throw std::runtime_error("cannot begin a transaction");
    const QueryResult inserted = db.run(
        s("INSERT INTO auth_users (id, email, password_hash, user_metadata, created_at, updated_at, last_sign_in_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)"),
        {userId, email, passwordHash, QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact)),
         now, now, now});
    if (!inserted.ok)
        return authError(request, 500, s("unexpected_failure"), s("Unexpected failure, please check server logs for more information"));
    QString refresh;
    const QString sessionId = createSession(userId, &refresh);
    // The commit is tried only when createSession gave an id; otherwise the method returns without
    // committing the new account.
    if (sessionId.isEmpty() || !tx.commit())
        return authError(request, 500, s("unexpected_failure"), s("Unexpected failure, please check server logs for more information"));
    return sessionAnswer(userId, sessionId, refresh);
}

HttpResponse AuthService::token(const HttpRequest& request, const QJsonObject& body)
{
    const QString grant = request.queryValue(s("grant_type"));
    if (grant == s("password"))
        return passwordGrant(request, body);
    if (grant == s("refresh_token"))
        return refreshGrant(request, body);
    return authError(request, 400, s("invalid_credentials"), s("unsupported_grant_type"));
}

// Only takes a turn from the pacer here; the account lookup and the password check wait until that
// turn comes. The phone number serves just the two checks on which fields are present, as the
// lookup goes by e-mail.
HttpResponse AuthService::passwordGrant(const HttpRequest& request, const QJsonObject& body)
{
    const QString email = body.value(s("email")).toString().trimmed().toLower();
    const QString phone = body.value(s("phone")).toString();
    const QString password = body.value(s("password")).toString();
    if (!email.isEmpty() && !phone.isEmpty())
        return authError(request, 400, s("validation_failed"), s("Only an email address or phone number should be provided on login."));
    if (email.isEmpty() && phone.isEmpty())
        return authError(request, 400, s("validation_failed"), s("missing email or phone"));
    // The pacer counts by client address and e-mail together. Its turn is either a refusal, with
    // retryAfterSeconds above 0, or a delay in waitMs after which checkSignIn runs.
    const SignInPacer::Turn turn =
        m_signIns.take(GuardedTcpServer::addressKey(request.peer), email, QDateTime::currentMSecsSinceEpoch());
    if (turn.retryAfterSeconds > 0)
        return rateLimited(request, turn.retryAfterSeconds);
    return HttpResponse::deferred([this, kept = withoutBody(request), email, password,
                                   wait = turn.waitMs](const HttpResponse::Reply& reply) {
        m_passwords.after(wait, [this, kept, email, password, reply] { checkSignIn(kept, email, password, reply); });
    });
}

// Reports the outcome of the turn taken in passwordGrant back to the pacer, once on each path:
// cancelled, failed or succeeded. The address and e-mail must be the ones given to take(), which
// is why the kept request still carries its peer. A new early return here needs such a report too.
void AuthService::checkSignIn(const HttpRequest& request, const QString& email, const QString& password,
                              const HttpResponse::Reply& reply)
{
    // The lookup comes after the wait, so it sees the account and its hash as they are at the
    // attempt's turn, not as they were when the request arrived.
    const QueryResult found = m_store.db().run(s("SELECT id, password_hash FROM auth_users WHERE email = ?"), {email});
    const QString address = GuardedTcpServer::addressKey(request.peer);
    if (!found.ok) {
        m_signIns.cancelled(address, email);   // not the client's failure
        reply(authError(request, 500, s("unexpected_failure"), s("Unexpected failure, please check server logs for more information")));
        return;
    }
    // An unknown e-mail costs the same hashing as a known one, so the answer
    // time does not tell which accounts exist.
    const bool known = !found.rows.isEmpty();
    const QString userId = known ? found.rows.first().at(0).toString() : QString();
    m_passwords.verify(password, known ? found.rows.first().at(1).toString() : unmatchableHash(),
                       [this, request, email, address, userId, reply](bool matches) {
                           const qint64 now = QDateTime::currentMSecsSinceEpoch();
                           // The userId test refuses an unknown e-mail whatever the verification
                           // reports. Both cases share one answer, so the text does not tell them
                           // apart either.
                           if (userId.isEmpty() || !matches) {
                               m_signIns.failed(address, email, now);
                               reply(authError(request, 400, s("invalid_credentials"), s("Invalid login credentials")));
                               return;
                           }
                           // Reported before signedIn touches the store, so a database error after
                           // a correct password is not held against the client.
                           m_signIns.succeeded(address, email, now);
                           answerWith(request, reply, [&] { return signedIn(request, userId); });
                       });
}

// Stamps the sign-in time and opens a new session in one transaction. Sessions of the same user
// that already exist are left alone, so several devices can stay signed in.
HttpResponse AuthService::signedIn(const HttpRequest& request, const QString& userId)
{
    Database& db = m_store.db();
    Transaction tx(db);
    if (!tx.active())
        throw std::runtime_error("cannot begin a transaction");
    const qint64 now = nowMicros();
    const bool stamped =
        db.run(s("UPDATE auth_users SET last_sign_in_at = ?, updated_at = ? WHERE id = ?"), {now, now, userId}).ok;
    QString refresh;
    // A failed stamp leaves the id empty, so one test below covers a failure of the update, the
    // session or the token.
    const QString sessionId = stamped ? createSession(userId, &refresh) : QString();
    if (sessionId.isEmpty() || !tx.commit())
        return authError(request, 500, s("unexpected_failure"), s("Unexpected failure, please check server logs for more information"));
    return sessionAnswer(userId, sessionId, refresh);
}

// Swaps a refresh token for its successor. Say A was swapped for B, and B later for C. While B is
// current, A still gets B, as A is its parent: the client may have lost that answer. Once C is
// current, A gets C only within the reuse interval after A was revoked; later than that, A ends
// the whole session.
HttpResponse AuthService::refreshGrant(const HttpRequest& request, const QJsonObject& body)
{
    const QString presented = body.value(s("refresh_token")).toString();
    if (!wellFormedRefreshToken(presented))
        return authError(request, 400, s("validation_failed"), s("Refresh token is not valid"));
    Database& db = m_store.db();
    // Single-threaded and inside one transaction: two refreshes of one token
    // can never both mint a successor.
    Transaction tx(db);
    if (!tx.active())
        throw std::runtime_error("cannot begin a transaction");
    const QueryResult found =
        db.run(s("SELECT session_id, revoked_at FROM auth_refresh_tokens WHERE token = ?"), {presented});
    if (!found.ok || found.rows.isEmpty())
        return authError(request, 400, s("refresh_token_not_found"), s("Invalid Refresh Token: Refresh Token Not Found"));
    const QString sessionId = found.rows.first().at(0).toString();
    const QVariant revokedAt = found.rows.first().at(1);
    const QueryResult session =
        db.run(s("SELECT user_id, current_token FROM auth_sessions WHERE id = ?"), {sessionId});
    // Logout deletes the session row and not the token rows itself, so a known token can arrive
    // here without a session.
    if (!session.ok || session.rows.isEmpty())
        return authError(request, 400, s("session_not_found"), s("Invalid Refresh Token: No Valid Session Found"));
    const QString userId = session.rows.first().at(0).toString();
    const QString current = session.rows.first().at(1).toString();
    const qint64 now = nowMicros();

    QString answerToken;
    // First use of the token: revoke it, mint a child with it as parent, and make the child
    // current. If one of the three writes fails, answerToken ends up empty and the method returns
    // 500 without committing.
    if (revokedAt.isNull()) {
        const bool revoked =
            db.run(s("UPDATE auth_refresh_tokens SET revoked_at = ? WHERE token = ?"), {now, presented}).ok;
        answerToken = revoked ? mintRefreshToken(sessionId, presented) : QString();
        if (!answerToken.isEmpty()
            && !db.run(s("UPDATE auth_sessions SET current_token = ? WHERE id = ?"), {answerToken, sessionId}).ok)
            answerToken.clear();
    } else {
        const QVariant parentOfCurrent =
            db.scalar(s("SELECT parent FROM auth_refresh_tokens WHERE token = ?"), {current});
        // Holds however long ago the token was revoked, as long as its direct successor has not
        // been swapped in turn.
        const bool isParent = parentOfCurrent.toString() == presented;
        // Both times are in microseconds and the interval is in seconds: an interval of 10 allows
        // 10000000 microseconds, and a difference of exactly that is already too late.
        const bool withinReuse = now - revokedAt.toLongLong() < qint64(m_config.refreshReuseInterval) * 1000000;
        if (isParent || withinReuse) {
            // No new token is minted, so repeated tries all get the same current token and the
            // chain does not fork.
            answerToken = current;
        } else {
            db.run(s("DELETE FROM auth_sessions WHERE id = ?"), {sessionId});
            // coalesce keeps the time of tokens revoked earlier and stamps only those still open,
            // so the session's newest token stops working too.
            db.run(s("UPDATE auth_refresh_tokens SET revoked_at = coalesce(revoked_at, ?) WHERE session_id = ?"),
                   {now, sessionId});
            // This path answers with an error but must keep its writes, so it commits before
            // returning.
            tx.commit();
            return authError(request, 400, s("refresh_token_already_used"), s("Invalid Refresh Token: Already Used"));
        }
    }
    if (answerToken.isEmpty() || !tx.commit())
        return authError(request, 500, s("unexpected_failure"), s("Unexpected failure, please check server logs for more information"));
    // The access token is new in either case; only the refresh token may be one handed out before.
    return sessionAnswer(userId, sessionId, answerToken);
}

// Turns a bearer token into a user and session, or into a ready error answer in `failure`. `ok` is
// set only at the very end, so callers must test it before using the ids, which may already be
// filled in when a later check fails.
AuthService::Authenticated AuthService::authenticate(const HttpRequest& request)
{
    Authenticated out;
    const QByteArray token = RequestAuth::bearerToken(request);
    if (token.isEmpty()) {
        out.failure = authError(request, 401, s("no_authorization"), s("This endpoint requires a valid Bearer token"));
        return out;
    }
    const JwtCheck check = m_signer.verify(token);
    if (check.status == JwtStatus::Expired) {
        out.failure = authError(request, 403, s("bad_jwt"),
                                s("invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired"));
        return out;
    }
    if (!check.valid() && check.status != JwtStatus::MissingClaims) {
        out.failure = authError(request, 403, s("bad_jwt"),
                                s("invalid JWT: unable to parse or verify signature, signature is invalid"));
        return out;
    }
    const QString sub = check.subject();
    if (sub.isEmpty()) {
        out.failure = authError(request, 403, s("bad_jwt"), s("invalid claim: missing sub claim"));
        return out;
    }
    // An empty result means that the claim is no UUID. The lookups below use the normalised form,
    // so another spelling of the same id still finds its user.
    out.userId = normalizeUuid(sub);
    if (out.userId.isEmpty()) {
        out.failure = authError(request, 400, s("bad_jwt"), s("invalid claim: sub claim must be a UUID"));
        return out;
    }
    if (!m_store.db().scalar(s("SELECT 1 FROM auth_users WHERE id = ?"), {out.userId}).isValid()) {
        out.failure = authError(request, 403, s("user_not_found"), s("User from sub claim in JWT does not exist"));
        return out;
    }
    out.sessionId = check.sessionId();
    // Asked on each request, so a token whose session has been deleted is refused here even before
    // its "exp" is reached.
    if (!m_store.isLiveSession(out.userId, out.sessionId)) {
        out.failure = authError(request, 403, s("session_not_found"), s("Session from session_id claim in JWT does not exist"));
        return out;
    }
    out.ok = true;
    return out;
}

// The scope is checked before the token, so an unknown scope gets 400 even without a valid login.
// "local" ends the caller's session, "others" all the user's sessions but that one, and "global"
// or no scope ends them all. Deleting no rows is still a success.
HttpResponse AuthService::logout(const HttpRequest& request)
{
    const QString scope = request.queryValue(s("scope"));
    if (!scope.isEmpty() && scope != s("global") && scope != s("local") && scope != s("others"))
        return authError(request, 400, s("validation_failed"), QStringLiteral("Unsupported logout scope \"%1\"").arg(scope));
    const Authenticated who = authenticate(request);
    if (!who.ok)
        return who.failure;
    Database& db = m_store.db();
    QueryResult removed;
    if (scope == s("local"))
        removed = db.run(s("DELETE FROM auth_sessions WHERE id = ?"), {who.sessionId});
    else if (scope == s("others"))
        removed = db.run(s("DELETE FROM auth_sessions WHERE user_id = ? AND id <> ?"), {who.userId, who.sessionId});
    else
        removed = db.run(s("DELETE FROM auth_sessions WHERE user_id = ?"), {who.userId});
    if (!removed.ok)
        return authError(request, 500, s("unexpected_failure"), s("Unexpected failure, please check server logs for more information"));
    return HttpResponse::empty(204);
}

HttpResponse AuthService::user(const HttpRequest& request)
{
    const Authenticated who = authenticate(request);
    if (!who.ok)
        return who.failure;
    return HttpResponse::json(200, userJson(who.userId));
}

// Returns the new session's id, or an empty string on failure; *refreshToken is written only on
// success. The token row goes in before the session row that it refers to, so the caller must hold
// a transaction, as createAccount and signedIn do, or a failed second insert would leave a lone
// token.
QString AuthService::createSession(const QString& userId, QString* refreshToken)
{
    const QString sessionId = newUuid();
    const QString token = mintRefreshToken(sessionId, {});
    if (token.isEmpty())
        return {};
    const QueryResult r = m_store.db().run(
        s("INSERT INTO auth_sessions (id, user_id, current_token, created_at) VALUES (?, ?, ?, ?)"),
        {sessionId, userId, token, nowMicros()});
    if (!r.ok)
        return {};
    *refreshToken = token;
    return sessionId;
}

// 24 random bytes encode to 32 characters without padding, which fits wellFormedRefreshToken. The
// first token of a session has no parent and stores NULL. It does not touch the session's
// current_token, so the caller has to set that.
QString AuthService::mintRefreshToken(const QString& sessionId, const QString& parent)
{
    const QString token = QString::fromLatin1(base64UrlEncode(randomBytes(24)));
    const QueryResult r = m_store.db().run(
        s("INSERT INTO auth_refresh_tokens (token, session_id, parent, revoked_at, created_at) VALUES (?, ?, ?, NULL, ?)"),
        {token, sessionId, parent.isEmpty() ? QVariant() : QVariant(parent), nowMicros()});
    return r.ok ? token : QString();
}

// Returns an empty object when the user cannot be read. Besides answering /user, it supplies the
// claims that sessionAnswer signs.
QJsonObject AuthService::userJson(const QString& userId)
{
    const QueryResult r = m_store.db().run(
        s("SELECT email, user_metadata, created_at, updated_at, last_sign_in_at FROM auth_users WHERE id = ?"), {userId});
    if (!r.ok || r.rows.isEmpty())
        return {};
    const QVariantList& row = r.rows.first();
    const QString email = row.at(0).toString();
    // Stored text that does not parse as a JSON object reads as empty metadata and does not fail
    // the request.
    const QJsonObject metadata = QJsonDocument::fromJson(row.at(1).toString().toUtf8()).object();
    const QString created = formatAuthTime(row.at(2).toLongLong());
    const QString updated = formatAuthTime(row.at(3).toLongLong());
    const QString lastSignIn = row.at(4).isNull() ? created : formatAuthTime(row.at(4).toLongLong());
    // An account has just this one e-mail identity, so the user's own id serves for all its id
    // fields.
    const QJsonObject identity{
        {s("identity_id"), userId},
        {s("id"), userId},
        {s("user_id"), userId},
        {s("identity_data"), QJsonObject{{s("sub"), userId}, {s("email"), email},
                                         {s("email_verified"), true}, {s("phone_verified"), false}}},
        {s("provider"), s("email")},
        {s("last_sign_in_at"), lastSignIn},
        {s("created_at"), created},
        {s("updated_at"), updated},
        {s("email"), email}};
    return QJsonObject{
        {s("id"), userId},
        {s("aud"), s("authenticated")},
        {s("role"), s("authenticated")},
        {s("email"), email},
        {s("phone"), s("")},
        {s("email_confirmed_at"), created},
        {s("confirmed_at"), created},
        {s("last_sign_in_at"), lastSignIn},
        {s("app_metadata"), QJsonObject{{s("provider"), s("email")}, {s("providers"), QJsonArray{s("email")}}}},
        {s("user_metadata"), metadata},
        {s("identities"), QJsonArray{identity}},
        {s("created_at"), created},
        {s("updated_at"), updated},
        {s("is_anonymous"), false}};
}

// Times here are in seconds, unlike the microseconds in the store: issued at 1000 with a lifetime
// of 3600, the token expires at 4600. The e-mail and metadata are copied into the claims, so a
// later change to the account shows only in the next token. Call it after the commit, as the token
// should name a session that is really stored.
HttpResponse AuthService::sessionAnswer(const QString& userId, const QString& sessionId, const QString& refreshToken)
{
    const QJsonObject user = userJson(userId);
    const qint64 iat = QDateTime::currentSecsSinceEpoch();
    const qint64 exp = iat + m_config.accessTokenLifetime;
    const QJsonObject claims{
        {s("sub"), userId},
        {s("aud"), s("authenticated")},
        {s("role"), s("authenticated")},
        {s("exp"), exp},
        {s("iat"), iat},
        {s("iss"), m_config.baseUrl + s("/auth/v1")},
        {s("email"), user.value(s("email"))},
        {s("phone"), s("")},
        {s("app_metadata"), user.value(s("app_metadata"))},
        {s("user_metadata"), user.value(s("user_metadata"))},
        {s("session_id"), sessionId},
        {s("aal"), s("aal1")},
        {s("amr"), QJsonArray{QJsonObject{{s("method"), s("password")}, {s("timestamp"), iat}}}},
        {s("is_anonymous"), false}};
    return HttpResponse::json(200, QJsonObject{
        {s("access_token"), QString::fromLatin1(m_signer.sign(claims))},
        {s("token_type"), s("bearer")},
        {s("expires_in"), m_config.accessTokenLifetime},
        {s("expires_at"), exp},
        {s("refresh_token"), refreshToken},
        {s("user"), user}});
}

} // namespace yorv::local
