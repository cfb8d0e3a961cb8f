/*
 * Shows one card for both sign-in and account creation, with m_isLogin choosing texts, validation
 * and submit path. Typing updates the strength meter and, after a first submit, the field
 * messages; changed() from the auth provider drives the busy state and the error banner.
 * Submitting validates, then either signs in, or runs the human verification, registers, calls the
 * completion callback and creates the profile. Both paths try to save the session's tokens. The
 * screen may be destroyed during a wait, so submitForm() copies what it needs later and checks a
 * QPointer before touching the screen again.
 */
#include "screens/auth/custom_login_screen.h"

#include "screens/auth/auth_preferences.h"
#include "screens/auth/onboarding_widgets.h"
#include "screens/auth/password_strength_meter.h"
#include "screens/auth/riddle_verification_screen.h"
#include "services/identity/profile_service.h"
#include "services/identity/secure_token_manager.h"
#include "theme/app_theme.h"
#include "utils/logger.h"
#include "widgets/engine_binding.h"
#include "widgets/themed_logo.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include "backend/supabase_client.h"
#include "platform/preferences.h"

#include <QAction>
#include <QDateTime>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QResizeEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QValidator>
#include <QVBoxLayout>

using yorv::backend::SupabaseClient;

namespace {

constexpr int kCardMaxWidth = 400;
constexpr int kLogoSize = 120;
constexpr int kButtonHeight = 48;
constexpr int kErrorBannerMs = 5000;

// Whitespace never enters the fields, typed or pasted.
class WhitespaceFilter final : public QValidator {
public:
    using QValidator::QValidator;
    // Rewrites the input instead of rejecting it, so a paste with spaces still goes in without
    // them. The cursor moves back by the number of spaces removed before it: "ab cd" with the
    // cursor at 4 becomes "abcd" with the cursor at 3.
    State validate(QString& input, int& pos) const override
    {
        QString kept;
        int keptPos = 0;
        for (int i = 0; i < input.size(); ++i) {
            if (input.at(i).isSpace())
                continue;
            kept.append(input.at(i));
            if (i < pos)
                ++keptPos;
        }
        input = kept;
        pos = keptPos;
        return Acceptable;
    }
};

QLabel* makeErrorLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setProperty("yorvRole", QStringLiteral("errorText"));
    label->setWordWrap(true);
    // Hidden until showMessage() gives it a text, so an empty message takes no room in the card.
    label->hide();
    return label;
}

// The filled field of the onboarding screens: the card's fill inside a thin
// outline, so the place to type shows before anything is typed.
QLineEdit* makeField(const QString& label, QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setPlaceholderText(label);
    field->setAccessibleName(label);
    // QLineEdit does not take ownership of a validator; the field is made its parent so that both
    // are deleted together.
    field->setValidator(new WhitespaceFilter(field));
    field->setMinimumHeight(44);
    field->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid palette(mid); }"
                                        "QLineEdit:focus { border: 2px solid palette(window-text); }"));
    return field;
}

void showMessage(QLabel* label, const QString& text)
{
    label->setText(text);
    // An empty text hides the label, so the same call shows an error and clears it.
    label->setVisible(!text.isEmpty());
}

} // namespace

CustomLoginScreen::CustomLoginScreen(std::function<void()> onRegistrationComplete, YorvAuthProvider& auth,
                                     SupabaseClient* client, QWidget* parent)
    : QWidget(parent)
    , m_onRegistrationComplete(std::move(onRegistrationComplete))
    , m_auth(auth)
    , m_client(client)
    , m_profileService(std::make_shared<ProfileService>(client))
    , m_verification(&RiddleVerificationScreen::open)
    , m_errorTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("custom_login_screen"));
    setAutoFillBackground(true);
    m_errorTimer->setSingleShot(true);
    m_errorTimer->setInterval(kErrorBannerMs);
    connect(m_errorTimer, &QTimer::timeout, this, &CustomLoginScreen::onErrorTimer);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setAccessibleName(QStringLiteral("Sign-in form"));
    auto* content = new QWidget(scroll);
    auto* outer = new QVBoxLayout(content);
    outer->addStretch(1);

    // Creates the widgets that the refresh calls at the end of the constructor write to, so it has
    // to run before them.
    m_card = buildCard();
    m_card->setParent(content);
    m_card->setMaximumWidth(kCardMaxWidth);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    // The card takes nearly the whole row until it reaches its maximum width, and the side
    // stretches share the rest. In a row of 306 px, spacing aside, the card gets about 300 and
    // each side 3; in a wide window it stops at 400 and stays centred.
    row->addWidget(m_card, 100);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
    scroll->setWidget(content);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);

    // The signal reports later changes only, so the state the provider is in already is read by
    // the direct refresh below.
    connect(&m_auth, &YorvAuthProvider::changed, this, &CustomLoginScreen::refreshFromAuthState);
    // Has to set the button's accessible name before the auth state is applied, because
    // refreshFromAuthState() takes the visible button text from it.
    refreshModeTexts();
    refreshStrengthMeter();
    refreshFromAuthState();
    refreshColours();
}

CustomLoginScreen::~CustomLoginScreen() = default;

// The icons are images drawn in one colour and the style sheets hold a literal colour, so neither
// follows the palette by itself. Both are made again here, at construction and on a palette
// change.
void CustomLoginScreen::refreshColours()
{
    const QColor muted = palette().color(QPalette::Mid);
    m_usernameIcon->setIcon(lineIconImage(LineIcon::Person, muted, 18));
    m_passwordIcon->setIcon(lineIconImage(LineIcon::Lock, muted, 18));
    // The theme's error red for text, which reads on the card.
    const QColor error = AppTheme::themeFor(AppTheme::brightnessOf(this)).colorScheme.errorText;
    const QString colour = QStringLiteral("color: %1;").arg(error.name());
    m_usernameMessage->setStyleSheet(colour);
    m_passwordMessage->setStyleSheet(colour);
    m_bannerText->setStyleSheet(colour + QStringLiteral(" border: none;"));
}

void CustomLoginScreen::changeEvent(QEvent* event)
{
    // The icon actions exist only once buildCard() has run; a palette change before that is passed
    // on without a refresh.
    if (event->type() == QEvent::PaletteChange && m_passwordIcon)
        refreshColours();
    QWidget::changeEvent(event);
}

QWidget* CustomLoginScreen::logo() const
{
    return m_logo;
}

// The card is created without a parent, and the constructor moves it into the scroll area's
// content.
QWidget* CustomLoginScreen::buildCard()
{
    auto* card = new QFrame;
    card->setProperty("yorvRole", QStringLiteral("card"));
    card->setFrameShape(QFrame::StyledPanel);
    card->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(8);
    // The logo heads the card, wholly on it: the card's edge never runs
    // through the picture's open middle.
    m_logo = new ThemedLogo(QSize(kLogoSize, kLogoSize), card);
    m_logo->setFixedSize(kLogoSize, kLogoSize);
    layout->addWidget(m_logo, 0, Qt::AlignHCenter);
    layout->addSpacing(16);

    m_title = new QLabel(card);
    m_title->setAlignment(Qt::AlignCenter);
    QFont titleFont = m_title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    auto* subtitle = new QLabel(QStringLiteral("Secure messaging for everyone"), card);
    subtitle->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_title);
    layout->addWidget(subtitle);
    layout->addSpacing(16);

    auto* usernameLabel = new QLabel(QStringLiteral("Username"), card);
    m_username = makeField(QStringLiteral("Username"), card);
    // The icon stays empty until refreshColours() draws it in the palette's colour.
    m_usernameIcon = m_username->addAction(QIcon(), QLineEdit::LeadingPosition);
    m_username->setObjectName(QStringLiteral("username_field"));
    m_username->setProperty("autofillHint", QStringLiteral("username"));
    usernameLabel->setBuddy(m_username);
    m_usernameMessage = makeErrorLabel(card);
    layout->addWidget(usernameLabel);
    layout->addWidget(m_username);
    layout->addWidget(m_usernameMessage);

    auto* passwordLabel = new QLabel(QStringLiteral("Password"), card);
    m_password = makeField(QStringLiteral("Password"), card);
    m_passwordIcon = m_password->addAction(QIcon(), QLineEdit::LeadingPosition);
    m_password->setObjectName(QStringLiteral("password_field"));
    m_password->setEchoMode(QLineEdit::Password);
    passwordLabel->setBuddy(m_password);
    m_passwordMessage = makeErrorLabel(card);
    layout->addWidget(passwordLabel);
    layout->addWidget(m_password);
    layout->addWidget(m_passwordMessage);
    m_strengthMeter = new PasswordStrengthMeter(card);
    layout->addWidget(m_strengthMeter);
    layout->addSpacing(8);

    connect(m_username, &QLineEdit::textChanged, this, &CustomLoginScreen::onFieldChanged);
    connect(m_password, &QLineEdit::textChanged, this, &CustomLoginScreen::onPasswordChanged);
    connect(m_username, &QLineEdit::returnPressed, m_password, qOverload<>(&QWidget::setFocus));
    // Goes through click(), which does nothing on a disabled button, so Enter does not start a
    // second attempt while the provider is busy. The lambda reads m_submit when it runs, so the
    // button may be created after this connection.
    connect(m_password, &QLineEdit::returnPressed, this, [this] { m_submit->click(); });

    m_submit = new QPushButton(card);
    m_submit->setObjectName(QStringLiteral("submit_button"));
    m_submit->setFixedHeight(kButtonHeight);
    m_submitProgress = new QProgressBar(m_submit);
    // An equal minimum and maximum of 0 makes Qt show a busy indicator without a percentage.
    m_submitProgress->setRange(0, 0);
    m_submitProgress->setTextVisible(false);
    m_submitProgress->setFixedSize(64, 6);
    m_submitProgress->setAccessibleName(QStringLiteral("Working"));
    m_submitProgress->hide();
    auto* buttonLayout = new QHBoxLayout(m_submit);
    buttonLayout->addWidget(m_submitProgress, 0, Qt::AlignCenter);
    // The returned task is dropped: QCoro tasks start at once and go on without their handle.
    connect(m_submit, &QPushButton::clicked, this, [this] { submitForm(); });
    layout->addWidget(m_submit);

    m_banner = new QFrame(card);
    m_banner->setObjectName(QStringLiteral("error_banner"));
    // The selector by object name keeps the border on the frame and off the icon and text inside
    // it.
    m_banner->setStyleSheet(
        QStringLiteral("#error_banner { border: 1px solid %1; border-radius: 8px; background: transparent; }")
            .arg(kErrorRed.name()));
    auto* bannerLayout = new QHBoxLayout(m_banner);
    auto* bannerIcon = new IconBadge(LineIcon::Error, 20, m_banner);
    bannerIcon->setColour(StateColours::kRed);
    m_bannerText = new QLabel(m_banner);
    m_bannerText->setWordWrap(true);
    bannerLayout->addWidget(bannerIcon);
    bannerLayout->addWidget(m_bannerText, 1);
    m_banner->hide();
    layout->addWidget(m_banner);

    m_modeSwitch = new QPushButton(card);
    m_modeSwitch->setObjectName(QStringLiteral("mode_switch"));
    styleAsTextButton(m_modeSwitch);
    connect(m_modeSwitch, &QPushButton::clicked, this, &CustomLoginScreen::toggleMode);
    layout->addWidget(m_modeSwitch);
    return card;
}

QString CustomLoginScreen::usernameMessage() const
{
    // isVisibleTo(this) asks whether the label would show with the screen, so the answer is right
    // even while the screen itself is not on display.
    return m_usernameMessage->isVisibleTo(this) ? m_usernameMessage->text() : QString();
}

QString CustomLoginScreen::passwordMessage() const
{
    return m_passwordMessage->isVisibleTo(this) ? m_passwordMessage->text() : QString();
}

QString CustomLoginScreen::bannerText() const
{
    return m_banner->isVisibleTo(this) ? m_bannerText->text() : QString();
}

void CustomLoginScreen::refreshModeTexts()
{
    m_title->setText(m_isLogin ? QStringLiteral("Welcome to yorv") : QStringLiteral("Join yorv"));
    const QString action = m_isLogin ? QStringLiteral("Sign In") : QStringLiteral("Create Account");
    // Keeps the action's name while refreshFromAuthState() blanks the button text, and is where
    // that text is restored from.
    m_submit->setAccessibleName(action);
    m_password->setProperty("autofillHint",
                            m_isLogin ? QStringLiteral("password") : QStringLiteral("newPassword"));
    const QString switchText = m_isLogin ? QStringLiteral("Don't have an account? Create Account")
                                         : QStringLiteral("Already have an account? Sign In");
    m_modeSwitch->setText(switchText);
    m_modeSwitch->setAccessibleName(switchText);
    // Puts the new action on the button, or leaves the button blank while a request runs.
    refreshFromAuthState();
}

// Brings the button and banner in line with the provider's present state. It can be called at any
// time after the card is built, since it reads everything afresh.
void CustomLoginScreen::refreshFromAuthState()
{
    const bool busy = m_auth.isLoading();
    m_submit->setEnabled(!busy);
    m_submit->setText(busy ? QString() : m_submit->accessibleName());
    m_submitProgress->setVisible(busy);

    const auto error = m_auth.error();
    // An empty error text counts as no error.
    const bool showBanner = error.has_value() && !error->isEmpty();
    if (showBanner) {
        m_bannerText->setText(*error);
        m_banner->setAccessibleName(*error);
    }
    m_banner->setVisible(showBanner);
    // An error gives the banner a full interval again, even if it was showing already. Without an
    // error the timer is stopped, so that an old countdown does not cut a later banner short.
    if (showBanner)
        startErrorTimer();
    else
        m_errorTimer->stop();
}

void CustomLoginScreen::refreshStrengthMeter()
{
    // The meter is for choosing a new password: it stays hidden in sign-in mode and while there is
    // no strength to show.
    m_strengthMeter->setVisible(!m_isLogin && m_passwordStrength != PasswordStrength::None);
    m_strengthMeter->setStrength(m_passwordStrength);
}

void CustomLoginScreen::onPasswordChanged(const QString& text)
{
    m_passwordStrength = calculatePasswordStrength(text);
    refreshStrengthMeter();
    onFieldChanged();
}

void CustomLoginScreen::onFieldChanged()
{
    // Before the first submit, typing brings up no messages. Afterwards each edit checks the form
    // again, so a message goes away as soon as its field is valid.
    if (m_hasAttemptedSubmit)
        validateForm();
    // A redraw while the banner shows keeps it for another 5 s.
    if (m_banner->isVisibleTo(this))
        startErrorTimer();
}

bool CustomLoginScreen::validateForm()
{
    // Both fields are checked before the result is formed, so both messages can show at once.
    const QString usernameError = validateUsername(m_username->text(), m_isLogin);
    const QString passwordError = validatePassword(m_password->text(), m_isLogin);
    showMessage(m_usernameMessage, usernameError);
    showMessage(m_passwordMessage, passwordError);
    return usernameError.isEmpty() && passwordError.isEmpty();
}

void CustomLoginScreen::startErrorTimer()
{
    // Starting a running QTimer begins its interval again. An edit 3 s after the banner appeared
    // moves the timeout from 5 s to 8 s after its appearance.
    m_errorTimer->start();
}

void CustomLoginScreen::onErrorTimer()
{
    // The banner is not hidden here; refreshFromAuthState() does that when the provider reports
    // the cleared error. While the screen is not visible, the provider's error is left alone.
    if (isVisible())
        m_auth.clearError();
}

void CustomLoginScreen::toggleMode()
{
    m_username->clearFocus();
    m_password->clearFocus();
    m_isLogin = !m_isLogin;
    // Reset before the fields are cleared: clear() emits textChanged, and onFieldChanged() would
    // otherwise validate the empty fields and bring up messages in the new mode.
    m_hasAttemptedSubmit = false;
    m_username->clear();
    m_password->clear();
    showMessage(m_usernameMessage, {});
    showMessage(m_passwordMessage, {});
    m_passwordStrength = PasswordStrength::None;
    m_auth.clearError();
    // Has to follow the flip of m_isLogin, as does the meter's refresh, because both read it.
    refreshModeTexts();
    refreshStrengthMeter();
}

QCoro::Task<void> CustomLoginScreen::submitForm()
{
    // Turns null if the screen is destroyed during one of the waits below, and is checked after
    // them before a member or signal is used.
    QPointer<CustomLoginScreen> self(this);
    m_hasAttemptedSubmit = true;
    // The previous attempt's answer does not stand beside this one's.
    m_auth.clearError();
    // Invalid input ends the attempt before the provider is asked, but still emits submitFinished.
    if (!validateForm()) {
        emit submitFinished();
        co_return;
    }
    // The desktop has no credential-saving service to hand the entry to.
    const QString username = m_username->text().trimmed();
    const QString password = m_password->text();
    // Local copies stay usable after a wait even if the screen is gone. The shared pointer keeps
    // the profile service alive; the provider and the client are plain pointers and must outlive
    // the attempt.
    YorvAuthProvider* auth = &m_auth;
    SupabaseClient* client = m_client;
    auto profileService = m_profileService;

    if (m_isLogin) {
        co_await auth->signInWithUsername(username, password);
        // Success is read from the provider's state after the wait. A failure reaches the user
        // through the provider's error and the banner, not through this coroutine.
        if (auth->currentUser() && auth->isAuthenticated()) {
            if (auto preferences = authPreferences()) {
                preferences->setInt(QStringLiteral("last_login_time"), QDateTime::currentMSecsSinceEpoch());
                preferences->remove(QStringLiteral("active_chat_id"));
                preferences->remove(QStringLiteral("active_chat_timestamp"));
            }
            Logger::info(QStringLiteral("🔄 LOGIN: Cleared active chat state for fresh session"));
            // Copied before the next wait, so a change of the provider's current user during it
            // does not affect the tokens being saved.
            const AuthUser user = *auth->currentUser();
            const QString tag = QStringLiteral("LOGIN");
            co_await saveTokensSecurely(user, client, tag);
        }
        if (self)
            emit self->submitFinished();
        co_return;
    }

    Logger::info(QStringLiteral("🔐 REGISTRATION: Showing riddle verification before account creation"));
    // The local copy keeps the callable, and whatever it captured, alive while its coroutine is
    // suspended, even if the screen and its member go away.
    HumanVerification verification = m_verification;
    const std::optional<bool> passed = co_await verification(this);
    // If the screen went away during the verification, the attempt ends here and no account is
    // created.
    if (!self)
        co_return;
    // An empty optional and false both differ from true, so a verification without an answer stops
    // the registration just like a failed one.
    if (passed != true) {
        Logger::info(QStringLiteral("❌ REGISTRATION: Riddle verification failed or cancelled - account NOT created"));
        emit submitFinished();
        co_return;
    }
    Logger::info(QStringLiteral("✅ REGISTRATION: Riddle passed - proceeding with account creation"));
    const bool registered = co_await auth->registerWithUsername(username, password);
    if (!registered) {
        if (self)
            emit self->submitFinished();
        co_return;
    }
    Logger::info(QStringLiteral("🎉 Registration successful!"));
    if (self) {
        // The gate owns the window from here; this screen may go away.
        auto onComplete = m_onRegistrationComplete;
        // The callback was copied first because a receiver of this signal, or the callback itself,
        // may destroy the screen. No member is read from here on.
        emit submitFinished();
        if (onComplete)
            onComplete();
    }
    // Still runs after the handover. It gets the provider, client and service as arguments and
    // reads no member of the screen.
    co_await finishRegistration(auth, client, profileService);
}

QCoro::Task<void> CustomLoginScreen::finishRegistration(YorvAuthProvider* auth, SupabaseClient* client,
                                                        std::shared_ptr<ProfileService> profileService)
{
    const auto current = auth->currentUser();
    // Without a current user there is no id to store tokens or a profile under, so both steps are
    // skipped.
    if (!current) {
        Logger::error(QStringLiteral("❌ No current user found after registration!"));
        co_return;
    }
    const AuthUser user = *current;
    Logger::info(QStringLiteral("📋 Current user after registration: ") + user.username + QStringLiteral(" (ID: ")
                 + user.id + QStringLiteral(")"));
    const QString tag = QStringLiteral("REGISTRATION");
    // The result is not used: the profile is created whether or not the tokens could be saved.
    co_await saveTokensSecurely(user, client, tag);
    Logger::info(QStringLiteral("🔄 Attempting to create profile..."));
    // An account without a name gets its username as display name: an empty name with username
    // "sam" gives "sam".
    const std::optional<QString> displayName = user.name.isEmpty() ? user.username : user.name;
    const std::optional<QString> noAvatar;
    const bool created = co_await profileService->createUserProfile(user.id, user.username, displayName, noAvatar);
    Logger::info(QStringLiteral("📋 Profile creation result: ") + (created ? QStringLiteral("true") : QStringLiteral("false")));
    Logger::info(QStringLiteral("✅ Profile created - AuthWrapper will handle encryption setup and database initialization"));
}

// Returns true only when the secure storage reports success. Other outcomes are logged and
// returned as false, and both callers carry on. The user and tag are taken by value so that the
// coroutine owns them across its wait.
QCoro::Task<bool> CustomLoginScreen::saveTokensSecurely(AuthUser user, SupabaseClient* client, QString logTag)
{
    bool saved = false;
    try {
        // The user's details are stored before the session is looked at, so they are written even
        // if no tokens follow. Without a preferences store this step is left out.
        if (auto preferences = authPreferences()) {
            preferences->setString(QStringLiteral("current_user_id"), user.id);
            preferences->setString(QStringLiteral("current_username"), user.username);
            preferences->setString(QStringLiteral("current_user_name"), user.name);
            preferences->setString(QStringLiteral("current_user_email"), user.email);
        }
        // A null client means the shared instance.
        SupabaseClient& backend = client ? *client : SupabaseClient::instance();
        const auto session = backend.auth().currentSession();
        if (!session) {
            Logger::error(QStringLiteral("❌ No session after authentication!"));
        } else if (!session->accessToken.isEmpty() && !session->refreshToken.isEmpty()) {
            Logger::info(QStringLiteral("🔐 Saving tokens to secure storage..."));
            const QString accessToken = session->accessToken;
            const QString refreshToken = session->refreshToken;
            saved = co_await SecureTokenManager::writeTokens(accessToken, refreshToken, user.id);
            if (saved)
                Logger::info(QStringLiteral("✅ Tokens saved successfully to secure storage"));
            else
                Logger::error(QStringLiteral("❌ Failed to save tokens to secure storage!"));
        } else {
            Logger::error(QStringLiteral("❌ Session missing tokens!"));
        }
    } catch (const std::exception& error) {
        // Standard exceptions end here, so a storage failure does not break off the sign-in or the
        // profile creation that follows.
        Logger::error(QStringLiteral("❌ Failed to save tokens: ") + QString::fromUtf8(error.what()));
        saved = false;
    }
    // These paths meet here, and the tag, "LOGIN" or "REGISTRATION", tells in the log which flow
    // the result belongs to.
    if (saved) {
        Logger::info(QStringLiteral("✅ ") + logTag + QStringLiteral(": Tokens saved to secure storage"));
    } else {
        Logger::error(QStringLiteral("❌ ") + logTag + QStringLiteral(": Failed to save tokens to secure storage!"));
        Logger::warning(QStringLiteral("⚠️ ") + logTag + QStringLiteral(": Continuing despite token save failure"));
    }
    co_return saved;
}
