/*
 * Chooses the page between start and main screen, and runs the work behind it: the encryption
 * check, the local store's set-up and the reset after a sign-out. rebuild is the centre: it takes
 * a snapshot of the flags, asks decideGateScreen, launches what the decision calls for and shows
 * the page. Work that changes what the gate should show sets its flags first and then calls
 * rebuild again. The coroutines can outlive the widget or the signed-in account, so they hold a
 * QPointer to the wrapper and check it after an await before touching members.
 */
#include "screens/auth_wrapper.h"

#include "database/database_exception.h"

#include "screens/home/desktop_layout.h"
#include "screens/home/main_screen.h"
#include "screens/home/page_navigator.h"

#include "providers/database_initializer.h"
#include "screens/auth/auth_preferences.h"
#include "screens/auth/custom_login_screen.h"
#include "screens/auth/disk_full_banner.h"
#include "screens/auth/encryption_setup_screen.h"
#include "screens/auth/gate_pages.h"
#include "screens/auth/profile_setup_screen.h"
#include "screens/auth/store_setup_banner.h"
#include "services/identity/encryption_service.h"
#include "services/identity/profile_service.h"
#include "services/messaging/sync_prevention_manager.h"
#include "services/store/disk_space_monitor.h"
#include "utils/logger.h"
#include "utils/retry_with_backoff.h"
#include "utils/unhandled_errors.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include "backend/supabase_client.h"
#include "platform/preferences.h"

#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString describe(const std::exception& error) { return QString::fromUtf8(error.what()); }

// What the banner says of a failed set-up of the store.
QString storeFailureReason(const std::exception& error)
{
    // A database error carries its own wording for the user; any other error is shown with its
    // plain what text.
    if (const auto* database = dynamic_cast<const DatabaseException*>(&error))
        return database->reasonForUser();
    return describe(error);
}

QString loadingText(GateScreen screen)
{
    return screen == GateScreen::InitialLoading ? QStringLiteral("Loading yorv...")
                                                : QStringLiteral("Checking user status...");
}

} // namespace

AuthWrapper::AuthWrapper(YorvAuthProvider& auth, yorv::backend::SupabaseClient* client, QWidget* parent)
    : QWidget(parent)
    , m_auth(auth)
    , m_client(client)
    , m_profileService(std::make_shared<ProfileService>(client))
    , m_layout(new QVBoxLayout(this))
    , m_diskFullBanner(new DiskFullBanner(DiskSpaceMonitor::instance(), this))
    , m_storeBanner(new StoreSetupBanner(this))
{
    setObjectName(QStringLiteral("auth_wrapper"));
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->addWidget(m_diskFullBanner);
    m_layout->addWidget(m_storeBanner);
    m_storeBanner->hide();
    connect(m_storeBanner, &StoreSetupBanner::retryRequested, this, &AuthWrapper::retryStoreSetup);
    // A set-up that failed for want of room runs again as soon as there is room.
    connect(&DiskSpaceMonitor::instance(), &DiskSpaceMonitor::roomReturned, this, [this] {
        // Returning room matters only after a counted failure; without one there is no attempt to
        // repeat.
        if (m_storeSetupFailures > 0)
            retryStoreSetup();
    });
    connect(&m_auth, &YorvAuthProvider::changed, this, &AuthWrapper::rebuild);
    // Runs after the banners exist, because rebuild hides the store banner when nobody is signed
    // in.
    rebuild();
    // After the first frame: a signed-out start begins without an old error.
    QTimer::singleShot(0, this, [this] {
        if (!m_auth.isAuthenticated())
            m_auth.clearError();
    });
}

AuthWrapper::~AuthWrapper() = default;

std::chrono::seconds AuthWrapper::storeSetupRetryDelay(int failures)
{
    return doublingWait(failures);
}

// One snapshot for decideGateScreen. Authentication and the presence of a user are passed
// separately, as the provider reports them separately.
GateInputs AuthWrapper::inputs() const
{
    GateInputs in;
    in.authBusy = m_auth.isLoading();
    in.authenticated = m_auth.isAuthenticated();
    in.hasCurrentUser = m_auth.currentUser().has_value();
    in.isInitialLoad = m_isInitialLoad;
    in.isNewRegistration = m_isNewRegistration;
    in.hasCompletedEncryptionSetup = m_hasCompletedEncryptionSetup;
    in.isDatabaseInitialized = m_isDatabaseInitialized;
    in.encryptionCheckComplete = m_encryptionCheckComplete;
    return in;
}

void AuthWrapper::rebuild()
{
    // A launched coroutine runs at once up to its first real wait and may call rebuild itself. If
    // this pass is number 5 and the nested one number 6, the nested pass has shown the newer
    // screen, and the comparison below stops this one from putting an older page back.
    const quint64 generation = ++m_buildGeneration;
    const GateDecision decision = decideGateScreen(inputs());
    // Cleared only after the decision was made, so this pass still counts as the initial load and
    // the next one does not.
    if (decision.clearInitialLoad)
        m_isInitialLoad = false;
    const auto user = m_auth.currentUser();
    if (user && decision.switchEncryptionUser)
        switchEncryptionUserLater(user->id);
    if (user && decision.startEncryptionCheck)
        UnhandledErrors::launch(checkEncryptionSetupStatus(user->id));
    // Later rebuilds do not start a second set-up, because initializeDatabaseWithUser sets its
    // flag before its first wait.
    if (decision.startDatabaseInitialization)
        UnhandledErrors::launch(initializeDatabaseWithUser());
    if (decision.scheduleSignOutReset)
        signOutResetLater();
    // A failed set-up belongs to the account that signed out.
    if (!m_auth.isAuthenticated())
        clearStoreSetupFailure();
    // Work that finished at once may have rebuilt already with newer flags.
    if (generation != m_buildGeneration)
        return;
    showScreen(decision.screen);
}

void AuthWrapper::showScreen(GateScreen screen)
{
    const bool loading = screen == GateScreen::InitialLoading || screen == GateScreen::CheckingStatus;
    const bool wasLoading = m_screen == GateScreen::InitialLoading || m_screen == GateScreen::CheckingStatus;
    // m_screen has a value even before a page exists, so m_hasPage must be checked as well, or the
    // first page might never be made.
    if (m_hasPage && screen == m_screen)
        return;
    // Both loading screens use a GateLoadingPage, which makes the cast valid. Moving from one to
    // the other only changes the text, and the page stays in place.
    if (m_hasPage && loading && wasLoading) {
        static_cast<GateLoadingPage*>(m_page)->setText(loadingText(screen));
        m_screen = screen;
        emit screenChanged(screen);
        return;
    }
    std::unique_ptr<QWidget> page = makePage(screen);
    if (m_page) {
        m_layout->removeWidget(m_page);
        m_page->hide();
        // The old page may be the sender of what led here.
        m_page->deleteLater();
    }
    // Ownership passes from the unique_ptr to this widget through setParent on the next line.
    m_page = page.release();
    m_page->setParent(this);
    m_layout->addWidget(m_page);
    m_page->show();
    m_screen = screen;
    m_hasPage = true;
    // Sent after the page and the fields are in place, so a listener sees the new state.
    emit screenChanged(screen);
}

std::unique_ptr<QWidget> AuthWrapper::makePage(GateScreen screen)
{
    switch (screen) {
    case GateScreen::InitialLoading:
    case GateScreen::CheckingStatus: return std::make_unique<GateLoadingPage>(loadingText(screen));
    case GateScreen::Login: {
        // A replaced page is deleted later and may still finish its work, so the callbacks on
        // these pages test a QPointer instead of relying on a bare this.
        QPointer<AuthWrapper> self(this);
        return std::make_unique<CustomLoginScreen>(
            [self] {
                if (self)
                    self->onRegistrationComplete();
            },
            m_auth, m_client);
    }
    case GateScreen::EncryptionSetup: {
        QPointer<AuthWrapper> self(this);
        return std::make_unique<EncryptionSetupScreen>(
            [self] {
                // The callback is a plain function and cannot await, so the coroutine is launched.
                if (self)
                    UnhandledErrors::launch(self->onEncryptionSetupComplete());
            },
            m_auth);
    }
    case GateScreen::ProfileSetup: {
        QPointer<AuthWrapper> self(this);
        return std::make_unique<ProfileSetupScreen>(
            [self] {
                if (self)
                    self->onProfileSetupComplete();
            },
            m_client);
    }
    case GateScreen::Main:
        return std::make_unique<MainScreen>();
    }
    // Reached only by a value outside the cases above; showScreen still gets a widget it can
    // place.
    return std::make_unique<QWidget>();
}

void AuthWrapper::switchEncryptionUserLater(const QString& userId)
{
    // Waits for the next turn of the event loop, so the switch does not run inside rebuild.
    QTimer::singleShot(0, this, [userId] {
        // The id is a parameter, which the coroutine copies into its frame. A captured id would
        // belong to the lambda object, which is gone once the call returns, while the coroutine
        // may still be waiting.
        [](QString id) -> QCoro::Task<void> {
            try {
                auto service = encryptionService();
                co_await service->switchToUser(id);
            } catch (const std::exception& error) {
                Logger::error(QStringLiteral("❌ Failed to switch encryption context to user ") + id
                              + QStringLiteral(": ") + describe(error));
            }
        }(userId);
    });
}

void AuthWrapper::signOutResetLater()
{
    // Deferred so that the current rebuild ends first; the reset finishes with a rebuild of its
    // own.
    QTimer::singleShot(0, this, [this] { UnhandledErrors::launch(resetAfterSignOut()); });
}

void AuthWrapper::onRegistrationComplete()
{
    // Stays set until onProfileSetupComplete or the reset after a sign-out clears it.
    m_isNewRegistration = true;
    rebuild();
}

void AuthWrapper::onProfileSetupComplete()
{
    m_isNewRegistration = false;
    rebuild();
}

QCoro::Task<void> AuthWrapper::onEncryptionSetupComplete()
{
    QPointer<AuthWrapper> self(this);
    if (const auto user = m_auth.currentUser()) {
        const QString userId = user->id;
        // A failure to save is logged inside and does not stop the user here. The flag in memory
        // still holds for this session, and the next start, finding nothing saved, checks the keys
        // again.
        co_await markEncryptionSetupComplete(userId);
        SyncPreventionManager::unblockSyncForUser(userId);
    }
    if (!self)
        co_return;
    m_hasCompletedEncryptionSetup = true;
    rebuild();
}

QCoro::Task<void> AuthWrapper::markEncryptionSetupComplete(QString userId)
{
    try {
        auto preferences = authPreferences();
        // A missing store and a refused write are turned into an exception, so they end in the
        // same log line as other errors.
        if (!preferences || !preferences->setBool(kEncryptionSetupPrefix + userId, true))
            throw std::runtime_error("the preferences store did not keep the flag");
        Logger::info(QStringLiteral("✅ PERSISTENT: Marked encryption setup complete for user ") + userId);
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ PERSISTENT: Failed to save encryption setup flag: ") + describe(error));
    }
    co_return;
}

// Started by rebuild and also awaited during the store's set-up; once a check is complete, a
// further call returns at once. The id is taken by value because the caller's copy may be gone
// before the wait ends.
QCoro::Task<void> AuthWrapper::checkEncryptionSetupStatus(QString userId)
{
    QPointer<AuthWrapper> self(this);
    if (m_encryptionCheckComplete)
        co_return;
    bool failed = false;
    QString failure;
    try {
        auto preferences = authPreferences();
        // A saved flag answers without asking the encryption service. Nothing is awaited on this
        // path, so the rebuild below runs inside the call that started the check.
        if (preferences && preferences->getBool(kEncryptionSetupPrefix + userId).value_or(false)) {
            Logger::info(QStringLiteral("✅ CACHED: User ") + userId
                         + QStringLiteral(" already has encryption setup complete"));
            m_hasCompletedEncryptionSetup = true;
            m_encryptionCheckComplete = true;
            rebuild();
            SyncPreventionManager::unblockSyncForUser(userId);
            co_return;
        }
        Logger::info(QStringLiteral("🔍 VALIDATION: Checking encryption keys for user ") + userId
                     + QStringLiteral(" (no cached status)"));
        auto service = encryptionService();
        const EncryptionService::KeyCheck check = co_await service->checkUserKeys(userId);
        // The account may have changed during the wait; this answer must not set the flags for
        // another user.
        if (!self || !self->stillSignedInAs(userId))
            co_return;
        // Only missing keys lead to the set-up page; any other result lets the user through, but
        // only valid is saved for later starts.
        if (check != EncryptionService::KeyCheck::missing) {
            Logger::info(QStringLiteral("✅ VALIDATION: Encryption keys are valid for user ") + userId);
            m_hasCompletedEncryptionSetup = true;
            m_encryptionCheckComplete = true;
            rebuild();
            // An offline pass holds for this session only; the next start checks again.
            if (preferences && check == EncryptionService::KeyCheck::valid)
                preferences->setBool(kEncryptionSetupPrefix + userId, true);
            SyncPreventionManager::unblockSyncForUser(userId);
        } else {
            Logger::info(QStringLiteral("🔑 VALIDATION: Keys missing or invalid for user ") + userId
                         + QStringLiteral(" - setup required"));
            m_hasCompletedEncryptionSetup = false;
            m_encryptionCheckComplete = true;
            rebuild();
            // The saved flag is removed so that the next start checks the keys again. Sync stays
            // blocked for this user until a completed set-up or a later passed check unblocks it.
            if (preferences)
                preferences->remove(kEncryptionSetupPrefix + userId);
            SyncPreventionManager::blockSyncForUser(userId);
        }
    } catch (const std::exception& error) {
        failed = true;
        failure = describe(error);
    }
    if (!failed || !self)
        co_return;
    Logger::error(QStringLiteral("❌ ENCRYPTION CHECK: Failed to validate keys for user ") + userId
                  + QStringLiteral(": ") + failure);
    // A failed check counts as complete with set-up still to do, the same two flags as for missing
    // keys. Unlike that case, it neither removes the saved flag nor blocks sync.
    m_hasCompletedEncryptionSetup = false;
    m_encryptionCheckComplete = true;
    rebuild();
}

QCoro::Task<void> AuthWrapper::initializeDatabaseWithUser()
{
    QPointer<AuthWrapper> self(this);
    if (m_isDatabaseInitialized)
        co_return;
    // Set before any wait, so it means that a set-up has started, not that it is done. This keeps
    // a rebuild during the work from starting another one; a failure sets it back.
    m_isDatabaseInitialized = true;
    const auto current = m_auth.currentUser();
    if (!current)
        co_return;
    const AuthUser user = *current;
    // The sign-in time is read once for each sign-in. A retry finds the same id and keeps the
    // first time, while resetAfterSignOut clears the id, so signing in again reads a new one.
    if (m_signInUserId != user.id) {
        m_signInUserId = user.id;
        m_signedInAt = DatabaseInitializer::backendSignInTime();
    }
    const std::optional<QDateTime> signedInAt = m_signedInAt;
    // This copy of the shared pointer keeps the service alive through the await even if the
    // wrapper is destroyed.
    auto profileService = m_profileService;
    QString failure;
    QString reason;
    bool diskFull = false;
    try {
        Logger::info(QStringLiteral("🚀 Starting background database initialization for ") + user.id);
        // Each network step may outlast the account (a sign-out, another
        // sign-in): the next account's store is then not this one's to set up.
        co_await profileService->ensureCurrentUserProfile();
        if (!self || !self->stillSignedInAs(user.id))
            co_return;
        // The check catches its own standard exceptions, so a failed one does not end the store's
        // set-up.
        co_await checkEncryptionSetupStatus(user.id);
        if (!self || !self->stillSignedInAs(user.id))
            co_return;
        // Without a username, the part of the email before the at sign is used.
        const QString username = !user.username.isEmpty() ? user.username : user.email.section(u'@', 0, 0);
        const QString displayName = !user.name.isEmpty() ? user.name : user.username;
        ProviderRef ref(ProviderScope::root(), this);
        const std::optional<QString> email = user.email;
        co_await DatabaseInitializer::initializeWithUser(displayName, email, ref, user.id, username, signedInAt);
        Logger::info(QStringLiteral("✅ Background database initialization completed for ") + user.id);
        if (self) {
            self->clearStoreSetupFailure();
            emit self->databaseInitialized(user.id);
        }
        co_return;
    } catch (const std::exception& error) {
        // The log gets the plain error and the banner the wording for the user. The disk-space
        // report has to be made inside the handler, since current_exception is null outside it.
        failure = describe(error);
        reason = storeFailureReason(error);
        diskFull = DiskSpaceMonitor::report(std::current_exception());
    }
    Logger::error(QStringLiteral("❌ Background database initialization failed: ") + failure);
    if (!self)
        co_return;
    // Lets another attempt begin; retryStoreSetup returns without doing anything while this flag
    // is set.
    self->m_isDatabaseInitialized = false;
    self->onStoreSetupFailed(user.id, reason, diskFull);
}

bool AuthWrapper::stillSignedInAs(const QString& userId) const
{
    const auto user = m_auth.currentUser();
    // Work started for one account must stop when another has signed in since: if it began for A
    // and B is now the user, the ids differ and the result is false.
    return m_auth.isAuthenticated() && user && user->id == userId;
}

void AuthWrapper::onStoreSetupFailed(const QString& userId, const QString& failure, bool diskFull)
{
    if (!stillSignedInAs(userId))
        return;
    // Raised before the delay is worked out, so the first failure asks for the wait of failure 1.
    ++m_storeSetupFailures;
    const std::chrono::seconds wait = storeSetupRetryDelay(m_storeSetupFailures);
    Logger::info(QStringLiteral("🔄 Database initialization will be tried again in %1 s (failure %2)")
                     .arg(wait.count())
                     .arg(m_storeSetupFailures));
    m_storeBanner->showFailure(failure, wait);
    // With a full disk the store banner stays hidden and the disk-full banner is left to speak.
    // The text is set all the same, and the timer below starts in either case.
    m_storeBanner->setVisible(!diskFull);
    m_storeSetupRetry = Clock::current()->startTimer(wait, false, [this] { retryStoreSetup(); });
}

void AuthWrapper::retryStoreSetup()
{
    // The button, returning room and the timer all lead here, so a timer still waiting is dropped
    // before the new attempt.
    m_storeSetupRetry.reset();
    // A set flag means that an attempt is running or has succeeded, so there is nothing to repeat.
    if (!m_auth.isAuthenticated() || !m_auth.currentUser() || m_isDatabaseInitialized)
        return;
    m_storeBanner->showTrying();
    UnhandledErrors::launch(initializeDatabaseWithUser());
}

void AuthWrapper::clearStoreSetupFailure()
{
    m_storeSetupRetry.reset();
    // With the count at zero, a later failure begins again with the first wait, and returning room
    // starts nothing.
    m_storeSetupFailures = 0;
    m_storeBanner->hide();
}

QCoro::Task<void> AuthWrapper::resetAfterSignOut()
{
    QPointer<AuthWrapper> self(this);
    Logger::info(QStringLiteral("🚪 User logged out - resetting app state"));
    try {
        auto service = encryptionService();
        const QString nobody;
        co_await service->switchToUser(nobody);
        Logger::info(QStringLiteral("🧹 Cleared encryption caches for account switching"));
    } catch (const std::exception& error) {
        // The error is only logged; the flags below are reset even when the caches could not be
        // cleared.
        Logger::error(QStringLiteral("❌ Failed to clear encryption caches: ") + describe(error));
    }
    Logger::info(QStringLiteral("🔐 Preserving encryption setup flags for account switching"));
    if (!self)
        co_return;
    // Only the state in memory is reset. The saved encryption flags remain in the preferences, so
    // an account that returns can pass the check from its saved flag.
    clearStoreSetupFailure();
    m_isNewRegistration = false;
    m_hasCompletedEncryptionSetup = false;
    m_isDatabaseInitialized = false;
    m_encryptionCheckComplete = false;
    m_signInUserId.clear();
    rebuild();
}
