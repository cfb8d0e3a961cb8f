/*
 * Holds the account state the interface watches: current user, authenticated flag, loading flag
 * and last error, announced through one changed() signal. Construction connects to the client's
 * session events and then reads the restored session. Sign-in and registration both run through
 * runAccountOperation(), which raises the loading flag so that the signedIn handler stays out of
 * the way. Coroutines here check that the provider still exists before touching its members after
 * an await.
 */
#include "yorv_login/providers/yorv_auth_provider.h"

#include "backend/supabase_client.h"
#include "utils/logger.h"

#include <QPointer>

// Initialises at once, so a restored account is readable as soon as the constructor returns.
// Signals emitted meanwhile have no outside listeners yet; callers must read the state first.
YorvAuthProvider::YorvAuthProvider(std::shared_ptr<YorvAuthService> service, QObject* parent)
    : QObject(parent), m_service(std::move(service))
{
    initialize();
}

YorvAuthProvider& YorvAuthProvider::instance()
{
    // Created on first use and never deleted, so the reference stays valid until the process ends.
    static YorvAuthProvider* provider = new YorvAuthProvider(std::make_shared<YorvAuthService>());
    return *provider;
}

void YorvAuthProvider::setLoading(bool loading)
{
    m_isLoading = loading;
    emit changed();
}

// Sessions that change outside this provider (a recovered session, a
// refresh refused as signed out) change the account state too.
void YorvAuthProvider::followClientEvents()
{
    yorv::backend::AuthClient* auth = nullptr;
    try {
        auth = &m_service->client().auth();
    } catch (const std::logic_error&) {
        return; // no backend client in this process
    }
    // Passing this as context drops the connection when the provider is destroyed, so the lambda
    // cannot run on a dead object.
    connect(auth, &yorv::backend::AuthClient::signedIn, this, [this] {
        // Our own sign-in and registration set the account when they end.
        if (m_isLoading)
            return;
        const auto user = m_service->getCurrentUser();
        // An event for the account already held, as after a renewed session, causes no signal.
        if (!user || (m_currentUser && m_currentUser->id == user->id))
            return;
        m_currentUser = user;
        m_isAuthenticated = true;
        emit changed();
    });
    connect(auth, &yorv::backend::AuthClient::signedOut, this, [this] {
        // With no account held there is no change to announce. This also makes a second signedOut
        // event harmless.
        if (!m_currentUser)
            return;
        m_currentUser.reset();
        m_isAuthenticated = false;
        emit changed();
    });
}

void YorvAuthProvider::initialize()
{
    followClientEvents();
    // Reading the restored session needs no network call.
    setLoading(true);
    try {
        if (auto user = m_service->getCurrentUser()) {
            m_currentUser = std::move(user);
            m_isAuthenticated = true;
        }
    } catch (const std::exception& error) {
        // A failed read leaves the provider signed out with an error set; the loading flag is
        // still cleared below.
        Logger::error(QStringLiteral("❌ AUTH: ") + QString::fromUtf8(error.what()));
        m_error = QStringLiteral("Failed to initialize authentication");
        emit changed();
    }
    setLoading(false);
}

// The common path of sign-in and registration: returns true once the account is set, otherwise
// false with m_error filled in. A failure leaves an account that was already held in place.
QCoro::Task<bool> YorvAuthProvider::runAccountOperation(bool registration, QString username, QString password)
{
    QPointer<YorvAuthProvider> self(this);
    // The shared copy keeps the service alive through the await even if the provider is deleted
    // meanwhile.
    auto service = m_service;
    // Must come before the await: the client's signedIn event can arrive during it, and the
    // handler skips it only while loading is set.
    setLoading(true);
    m_error.reset();
    emit changed();
    try {
        // Each branch awaits into its own local: g++ 12 destroys the result
        // of a conditional over two co_await expressions too early.
        AuthResult result;
        if (registration) {
            AuthResult registered = co_await service->registerWithUsername(username, password);
            result = std::move(registered);
        } else {
            AuthResult signedIn = co_await service->signInWithUsername(username, password);
            result = std::move(signedIn);
        }
        // The provider may be gone by now, so only the local result is used.
        if (!self)
            co_return result.success;
        if (result.success && result.user) {
            // The account is set before loading ends, so listeners never see a successful sign-in
            // as idle but still signed out.
            m_currentUser = result.user;
            m_isAuthenticated = true;
            emit changed();
            setLoading(false);
            co_return true;
        }
        // A failure that brings no text gets one matching the operation.
        m_error = result.error.value_or(registration ? QStringLiteral("Registration failed")
                                                     : QStringLiteral("Sign in failed"));
    } catch (const std::exception&) {
        if (!self)
            co_return false;
        m_error = QStringLiteral("An unexpected error occurred");
    }
    setLoading(false);
    co_return false;
}

QCoro::Task<bool> YorvAuthProvider::signInWithUsername(QString username, QString password)
{
    co_return co_await runAccountOperation(false, username, password);
}

QCoro::Task<bool> YorvAuthProvider::registerWithUsername(QString username, QString password)
{
    co_return co_await runAccountOperation(true, username, password);
}

// Does not throw to the caller; a failure ends up in m_error.
QCoro::Task<void> YorvAuthProvider::signOut()
{
    QPointer<YorvAuthProvider> self(this);
    auto service = m_service;
    setLoading(true);
    bool failed = false;
    try {
        co_await service->signOut();
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ AUTH: Sign-out failed: ") + QString::fromUtf8(error.what()));
        failed = true;
    }
    if (!self)
        co_return;
    // A failed sign-out keeps the account, so the user stays signed in and can try again. The
    // signedOut handler may already have cleared it on success, and clearing it twice does no
    // harm.
    if (failed) {
        m_error = QStringLiteral("Failed to sign out");
    } else {
        m_currentUser.reset();
        m_isAuthenticated = false;
    }
    emit changed();
    setLoading(false);
}

void YorvAuthProvider::clearError()
{
    m_error.reset();
    emit changed();
}

// These free functions return snapshots from the shared provider, and the first call to any of
// them creates it. To follow later changes, connect to its changed() signal.
std::optional<AuthUser> currentUserProvider() { return YorvAuthProvider::instance().currentUser(); }
bool isAuthenticatedProvider() { return YorvAuthProvider::instance().isAuthenticated(); }
std::optional<QString> authErrorProvider() { return YorvAuthProvider::instance().error(); }
bool authLoadingProvider() { return YorvAuthProvider::instance().isLoading(); }
