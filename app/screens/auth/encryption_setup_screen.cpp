/*
 * Leads a signed-in user through making encryption keys, from a first press of the button to the
 * callback that ends the step. Presses and the retry timer both end in generateKeys(), which
 * awaits the encryption service, moves m_state on and calls refresh() to redraw the page from it.
 * m_retryCount counts the automatic retries of the current series and decides between another
 * timed attempt and waiting for the user. The widgets are built once in the constructor, and an
 * intro animation plays over the body without holding up the rest.
 */
#include "screens/auth/encryption_setup_screen.h"

#include "screens/auth/fade_scale_effect.h"
#include "screens/auth/onboarding_widgets.h"
#include "services/identity/encryption_service.h"
#include "utils/logger.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <atomic>

namespace {

// Text on the orange: white there reads at under 3:1, black at about 7.8:1.
const QColor kOnOrange(Qt::black);
// The error box: a deep red line round a faint wash of it.
const QColor kErrorBoxLine(211, 47, 47, 128);
// refresh() also mixes this wash with the page colour to choose a readable text colour, so a
// change here carries over to the text.
const QColor kErrorBoxWash(211, 47, 47, 25);


constexpr int kButtonHeight = 48;
// The animation runs from 0.0 to 1.0 while the bar takes whole numbers: 0.4 becomes 400.
constexpr int kProgressSteps = 1000;
// The pause before a retry is a multiple of this. One value serves all screens in the process.
std::atomic<qint64> g_retryPauseUnitMs{2000};

struct StateLook {
    LineIcon icon;
    QString title;
    QColor colour;
};

// Idle leaves the switch for the last return. With no default case, the compiler can warn when a
// new state is not handled here.
StateLook lookOf(KeyGenerationState state)
{
    switch (state) {
    case KeyGenerationState::Generating:
    case KeyGenerationState::Validating:
        return {LineIcon::Shield, QStringLiteral("Generating & Validating Keys..."), StateColours::kOrange};
    case KeyGenerationState::Success:
        return {LineIcon::Check, QStringLiteral("Keys Generated Successfully!"), StateColours::kGreen};
    case KeyGenerationState::Failed:
        return {LineIcon::Error, QStringLiteral("Generation Failed"), StateColours::kRed};
    case KeyGenerationState::Idle: break;
    }
    return {LineIcon::Shield, QStringLiteral("Ready to Generate Keys"), StateColours::kBlue};
}

// Style sheets take the alpha as 0 to 255, so an opacity of 0.15 becomes 38.
QString rgba(const QColor& colour, qreal opacity)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(qRound(opacity * 255));
}

QLabel* makeCentredText(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

} // namespace

// Turns the text of an exception into words for the user by looking for key words, whatever their
// case. The first match wins: "device connection lost" gives the network message, as that test
// comes before the one for the device. Any other text, even an empty one, gets the general
// message, so the result is never empty.
QString keyGenerationErrorMessage(const QString& failure)
{
    const QString text = failure.toLower();
    if (text.contains(QLatin1String("network")) || text.contains(QLatin1String("connection")))
        return QStringLiteral("Network connection failed. Check your internet connection.");
    if (text.contains(QLatin1String("permission")))
        return QStringLiteral("Storage permission denied. Please allow app to store keys securely.");
    if (text.contains(QLatin1String("device")))
        return QStringLiteral("Device encryption not supported. Try a different device.");
    return QStringLiteral("Key generation failed. Trying again...");
}

// Applies to pauses started from now on; a timer already running keeps its time.
void EncryptionSetupScreen::setRetryPauseUnitForTesting(std::chrono::milliseconds unit)
{
    g_retryPauseUnitMs.store(unit.count());
}

EncryptionSetupScreen::EncryptionSetupScreen(std::function<void()> onComplete, YorvAuthProvider& auth, QWidget* parent)
    : QWidget(parent), m_onComplete(std::move(onComplete)), m_auth(auth), m_retryTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("encryption_setup_screen"));
    setAccessibleName(QStringLiteral("Key setup"));
    setAutoFillBackground(true);
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &EncryptionSetupScreen::onRetryTimer);

    // Has to exist before buildBody(), which connects the progress bar to it.
    m_progressAnimation = new QVariantAnimation(this);
    m_progressAnimation->setEasingCurve(QEasingCurve::InOutCubic);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(buildBody());

    m_button = new QPushButton(this);
    m_button->setObjectName(QStringLiteral("key_setup_button"));
    m_button->setFixedHeight(kButtonHeight);
    // Sits in a layout inside the button, in the place of the text, which refreshButton() empties
    // while keys are made.
    m_buttonSpinner = new BusySpinner(20, m_button);
    m_buttonSpinner->hide();
    auto* buttonLayout = new QHBoxLayout(m_button);
    buttonLayout->addWidget(m_buttonSpinner, 0, Qt::AlignCenter);
    connect(m_button, &QPushButton::clicked, this, &EncryptionSetupScreen::pressButton);
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(24, 8, 24, 24);
    bottom->addWidget(m_button);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new OnboardingHeader(this));
    layout->addWidget(scroll, 1);
    layout->addLayout(bottom);

    // Fills in titles, colours and the button for the first state; the builders leave these blank.
    refresh();
    startIntro();
}

// A generation still being awaited is not cancelled here; it finds the screen gone through its
// QPointer.
EncryptionSetupScreen::~EncryptionSetupScreen()
{
    m_retryTimer->stop();
}

// Returns a wrapper for the scroll area, while m_body is the column inside it. The intro effect is
// set on m_body, so the header and the button are not faded with it.
QWidget* EncryptionSetupScreen::buildBody()
{
    m_body = new QWidget;
    m_body->setObjectName(QStringLiteral("key_setup_body"));
    auto* column = new QVBoxLayout(m_body);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(16);

    auto* heading = makeCentredText(QStringLiteral("Secure Your Messages"), m_body);
    QFont headingFont = heading->font();
    headingFont.setBold(true);
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.6);
    heading->setFont(headingFont);
    column->addWidget(heading);
    column->addWidget(makeCentredText(
        QStringLiteral("yorv uses end-to-end encryption to keep your conversations private. We need to generate "
                       "unique encryption keys for your account."),
        m_body));
    column->addSpacing(8);
    column->addWidget(buildStatusCard());
    column->addSpacing(8);
    column->addWidget(buildFeatures());
    column->addStretch(1);

    // Centred, no wider than a card.
    auto* outer = new QWidget;
    auto* row = new QHBoxLayout(outer);
    row->setContentsMargins(0, 0, 0, 0);
    // The side stretches matter once the body reaches its maximum: in a width of 1000 it takes 520
    // and each side gets about 240. In a narrow window the factor of 100 gives the body nearly all
    // the room.
    row->addStretch(1);
    m_body->setMaximumWidth(520);
    row->addWidget(m_body, 100);
    row->addStretch(1);
    return outer;
}

QWidget* EncryptionSetupScreen::buildStatusCard()
{
    m_card = new QFrame(m_body);
    m_card->setObjectName(QStringLiteral("status_card"));
    auto* layout = new QVBoxLayout(m_card);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(10);

    // No layout here, so that badge and spinner can share one place. The spinner of 40 is moved by
    // (80 - 40) / 2 = 20 to sit in the middle, and refresh() shows one of the two at a time.
    auto* symbolArea = new QWidget(m_card);
    symbolArea->setFixedSize(80, 80);
    m_symbol = new IconBadge(LineIcon::Shield, 80, symbolArea);
    m_symbol->setIconScale(0.5);
    m_symbolSpinner = new BusySpinner(40, symbolArea);
    m_symbolSpinner->move(20, 20);
    m_symbolSpinner->hide();
    layout->addWidget(symbolArea, 0, Qt::AlignHCenter);

    m_title = makeCentredText(QString(), m_card);
    m_title->setObjectName(QStringLiteral("status_title"));
    QFont titleFont = m_title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    m_title->setFont(titleFont);
    m_text = makeCentredText(QString(), m_card);
    m_text->setObjectName(QStringLiteral("status_text"));
    layout->addWidget(m_title);
    layout->addWidget(m_text);

    m_progress = new QProgressBar(m_card);
    m_progress->setRange(0, kProgressSteps);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(6);
    m_progress->setAccessibleName(QStringLiteral("Key generation progress"));
    connect(m_progressAnimation, &QVariantAnimation::valueChanged, m_progress,
            [this](const QVariant& value) { m_progress->setValue(qRound(value.toReal() * kProgressSteps)); });
    layout->addWidget(m_progress);

    m_errorBox = new QFrame(m_card);
    m_errorBox->setObjectName(QStringLiteral("key_error_box"));
    m_errorBox->setStyleSheet(QStringLiteral("#key_error_box { border: 1px solid %1;"
                                             " border-radius: 8px; background: %2; }")
                                  .arg(kErrorBoxLine.name(QColor::HexArgb), kErrorBoxWash.name(QColor::HexArgb)));
    auto* errorLayout = new QHBoxLayout(m_errorBox);
    auto* errorIcon = new IconBadge(LineIcon::Error, 20, m_errorBox);
    errorIcon->setColour(StateColours::kRed);
    m_errorText = new QLabel(m_errorBox);
    m_errorText->setWordWrap(true);
    errorLayout->addWidget(errorIcon);
    errorLayout->addWidget(m_errorText, 1);
    layout->addWidget(m_errorBox);
    return m_card;
}

QWidget* EncryptionSetupScreen::buildFeatures()
{
    auto* list = new QWidget(m_body);
    auto* layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // The loop below makes one row from each entry, so a further feature needs just a line here.
    const struct {
        LineIcon icon;
        const char* title;
        const char* description;
    } features[] = {
        {LineIcon::Lock, "End-to-End Encrypted", "Only you and recipient can read messages"},
        {LineIcon::EyeOff, "Private by Design", "Even we cannot access your conversations"},
        {LineIcon::Devices, "Secure Key Storage", "Keys stored safely on your device only"},
    };
    for (const auto& feature : features) {
        auto* row = new QHBoxLayout;
        row->setSpacing(14);
        auto* icon = new IconBadge(feature.icon, 44, list);
        icon->setBackdrop(IconBadge::Backdrop::RoundedSquare, 0.08);
        icon->setIconScale(0.5);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title = new QLabel(QString::fromUtf8(feature.title), list);
        QFont font = title->font();
        font.setBold(true);
        title->setFont(font);
        auto* description = new QLabel(QString::fromUtf8(feature.description), list);
        description->setWordWrap(true);
        // A palette role and not a fixed colour, so this text follows a theme change without help
        // from refresh().
        description->setForegroundRole(QPalette::Mid);
        texts->addWidget(title);
        texts->addWidget(description);
        row->addWidget(icon, 0, Qt::AlignTop);
        row->addLayout(texts, 1);
        layout->addLayout(row);
    }
    return list;
}

// Fades and scales the body in. The start values are set on the effect before it is installed, so
// the body does not flash up at full size first. The elastic curve carries the scale past 1.0 for
// a moment before it settles.
void EncryptionSetupScreen::startIntro()
{
    m_effect = new FadeScaleEffect(m_body);
    m_effect->setOpacity(0.0);
    m_effect->setScale(0.8);
    m_body->setGraphicsEffect(m_effect);
    m_fadeAnimation = new QVariantAnimation(this);
    m_fadeAnimation->setDuration(800);
    m_fadeAnimation->setStartValue(0.0);
    m_fadeAnimation->setEndValue(1.0);
    m_fadeAnimation->setEasingCurve(QEasingCurve::OutCubic);
    m_scaleAnimation = new QVariantAnimation(this);
    m_scaleAnimation->setDuration(600);
    m_scaleAnimation->setStartValue(0.8);
    m_scaleAnimation->setEndValue(1.0);
    m_scaleAnimation->setEasingCurve(QEasingCurve::OutElastic);
    connect(m_fadeAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        if (m_effect)
            m_effect->setOpacity(value.toReal());
    });
    connect(m_scaleAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        if (m_effect)
            m_effect->setScale(value.toReal());
    });
    // Drawn plainly once both have run: the effect costs a picture per frame.
    const auto finish = [this] {
        // Runs at the end of each animation. The scale ends first, at 600 ms, and finds the fade
        // still running; the effect goes when the fade ends at 800 ms.
        if (introFinished() && m_effect) {
            // The widget owns the effect and deletes it here, so the pointer has to be cleared for
            // the checks in the handlers above.
            m_body->setGraphicsEffect(nullptr);
            m_effect = nullptr;
        }
    };
    connect(m_fadeAnimation, &QVariantAnimation::finished, this, finish);
    connect(m_scaleAnimation, &QVariantAnimation::finished, this, finish);
    m_fadeAnimation->start();
    m_scaleAnimation->start();
}

// Needs the animations that startIntro() makes.
bool EncryptionSetupScreen::introFinished() const
{
    return m_fadeAnimation->state() == QAbstractAnimation::Stopped
           && m_scaleAnimation->state() == QAbstractAnimation::Stopped;
}

bool EncryptionSetupScreen::isRetryPending() const
{
    return m_retryTimer->isActive();
}

QString EncryptionSetupScreen::statusTitle() const
{
    return m_title->text();
}

QString EncryptionSetupScreen::statusText() const
{
    return m_text->text();
}

QString EncryptionSetupScreen::buttonText() const
{
    return m_button->text();
}

bool EncryptionSetupScreen::isButtonEnabled() const
{
    return m_button->isEnabled();
}

// What a press does depends on the state. After a failure with automatic retries left it starts
// the next attempt at once and leaves m_retryCount alone, so an impatient press does not use up a
// retry. With none left it begins a new series.
void EncryptionSetupScreen::pressButton()
{
    switch (m_state) {
    case KeyGenerationState::Success:
        // The callback may be empty. Nothing of the screen is used after it returns.
        if (m_onComplete)
            m_onComplete();
        return;
    // Keeps a second generation from starting while one is awaited.
    case KeyGenerationState::Generating:
    case KeyGenerationState::Validating: return;
    case KeyGenerationState::Failed:
        if (m_retryCount >= kAutomaticRetries) {
            retryManually();
            return;
        }
        break;
    case KeyGenerationState::Idle: break;
    }
    // A retry may be waiting; left running, it could fire during the generation started here and
    // begin another beside it.
    m_retryTimer->stop();
    generateKeys();
}

// Starts a new series: with the count at zero, the full number of automatic retries and the
// shortest pause apply again. The reset comes first because generateKeys() goes by the count when
// an attempt fails.
void EncryptionSetupScreen::retryManually()
{
    m_retryTimer->stop();
    m_retryCount = 0;
    generateKeys();
}

// The one place where the count goes up, and it does so before the attempt, so that a failure of
// this attempt is judged by the new number.
void EncryptionSetupScreen::onRetryTimer()
{
    ++m_retryCount;
    generateKeys();
}

// One attempt, from the switch to Generating to Success or Failed. A QCoro task starts at once, so
// the state has changed and the button is disabled by the time the caller gets control back at the
// first real wait. Callers drop the task: the result is seen through m_state, and exceptions from
// the service end up as an error message.
QCoro::Task<void> EncryptionSetupScreen::generateKeys()
{
    QPointer<EncryptionSetupScreen> self(this);
    const auto user = m_auth.currentUser();
    // With nobody signed in there is no id to make keys for, and the state stays as it was.
    if (!user)
        co_return;
    const QString userId = user->id;
    setState(KeyGenerationState::Generating);
    // Cleared before refresh(), so the message of the last failure does not outlast the new start.
    m_errorMessage.clear();
    refresh();
    m_progressAnimation->stop();
    // The bar runs on time alone and does not measure the work. It goes on from where it stands at
    // an even pace: at 400 of 1000 the remaining 0.6 takes 900 ms. The lower bound of 1 keeps the
    // duration above zero for a full bar.
    const qreal from = m_progress->value() / static_cast<qreal>(kProgressSteps);
    m_progressAnimation->setStartValue(from);
    m_progressAnimation->setEndValue(1.0);
    m_progressAnimation->setDuration(qMax(1, qRound(1500 * (1.0 - from))));
    m_progressAnimation->start();

    QString failure;
    bool generated = false;
    try {
        // Inside the try block, so that a failure to get the service counts like a failure to make
        // keys.
        auto service = encryptionService();
        co_await service->generateUserKeys(userId);
        generated = true;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    // The screen may have been closed during the wait; no member may be touched before this check.
    if (!self)
        co_return;
    if (generated) {
        setState(KeyGenerationState::Success);
        refresh();
        co_return;
    }
    // The count starts at 0, so the first attempt is logged as 1.
    Logger::warning(QStringLiteral("⚠️ KEY SETUP: Key generation failed (attempt ") + QString::number(m_retryCount + 1)
                    + QStringLiteral(")"));
    m_errorMessage = keyGenerationErrorMessage(failure);
    // Stopped before the bar is emptied, or the next animation step would fill it again. The
    // following attempt then starts from zero.
    m_progressAnimation->stop();
    m_progress->setValue(0);
    setState(KeyGenerationState::Failed);
    refresh();
    // Each pause is longer than the last: with a unit of 2000 ms the first retry waits 2000 ms,
    // and a second, if the limit allows it, 4000 ms. At the limit no timer starts and the user has
    // to press the button.
    if (m_retryCount < kAutomaticRetries)
        m_retryTimer->start(static_cast<int>((m_retryCount + 1) * g_retryPauseUnitMs.load()));
}

// Signals real changes and stays silent when the state is the same. It does not redraw: callers
// run refresh() afterwards, so a listener should go by the state it is handed and not by the texts
// on the page.
void EncryptionSetupScreen::setState(KeyGenerationState state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

// Redraws the whole page from m_state, m_retryCount and m_errorMessage, so these have to be set
// before the call. It changes none of them and can be repeated freely, as on a change of palette.
void EncryptionSetupScreen::refresh()
{
    const StateLook look = lookOf(m_state);
    const bool generating = m_state == KeyGenerationState::Generating || m_state == KeyGenerationState::Validating;
    m_card->setStyleSheet(QStringLiteral("#status_card { border: 1px solid %1; border-radius: 16px;"
                                         " background: transparent; }")
                              .arg(rgba(look.colour, 0.3)));
    m_symbol->setIcon(look.icon);
    m_symbol->setColour(look.colour);
    m_symbol->setBackdrop(IconBadge::Backdrop::Circle, 0.1);
    m_symbol->setSymbolVisible(!generating);
    m_symbolSpinner->setColour(look.colour);
    m_symbolSpinner->setVisible(generating);
    m_title->setText(look.title);
    // The state's hue as far darkened (or lightened) as the page needs.
    const QColor page = AppTheme::themeFor(AppTheme::brightnessOf(this)).colorScheme.background;
    m_title->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::readableOn(look.colour, {page}).name()));

    QString text;
    switch (m_state) {
    case KeyGenerationState::Idle: text = QStringLiteral("Tap the button below to create your encryption keys"); break;
    case KeyGenerationState::Generating:
    case KeyGenerationState::Validating:
        text = QStringLiteral("Creating and testing your encryption keys for security...");
        break;
    case KeyGenerationState::Success:
        text = QStringLiteral("Your messages are now secure with end-to-end encryption");
        break;
    // The same test of the count decides in generateKeys() whether a timer starts and in
    // refreshButton() and pressButton() what the button offers. They have to agree, or the text
    // promises a retry that does not come.
    case KeyGenerationState::Failed:
        text = m_retryCount < kAutomaticRetries ? QStringLiteral("Retrying automatically...")
                                                : QStringLiteral("Please try again manually");
        break;
    }
    m_text->setText(text);
    m_card->setAccessibleName(look.title);
    m_card->setAccessibleDescription(text);

    m_progress->setVisible(generating);
    m_progress->setStyleSheet(QStringLiteral("QProgressBar { border: none; border-radius: 3px; background: %1; }"
                                             "QProgressBar::chunk { border-radius: 3px; background: %2; }")
                                  .arg(rgba(look.colour, 0.15), look.colour.name()));
    const bool showError = m_state == KeyGenerationState::Failed && !m_errorMessage.isEmpty();
    m_errorText->setText(m_errorMessage);
    // The wash is translucent, so the text's contrast is measured against the colour it makes
    // together with the page.
    const QColor box = AppTheme::washedOver(kErrorBoxWash, page);
    m_errorText->setStyleSheet(QStringLiteral("color: %1; border: none; background: transparent;")
                                   .arg(AppTheme::readableOn(kErrorRed, {box}).name()));
    m_errorBox->setAccessibleName(m_errorMessage);
    m_errorBox->setVisible(showError);
    refreshButton();
}

// While an automatic retry is pending the button keeps its usual text and stays enabled, since a
// press then skips the pause. The orange "Try Again" appears once the retries are used up.
void EncryptionSetupScreen::refreshButton()
{
    const bool generating = m_state == KeyGenerationState::Generating || m_state == KeyGenerationState::Validating;
    QString text;
    QString style;
    if (m_state == KeyGenerationState::Success) {
        text = QStringLiteral("Continue");
    } else if (m_state == KeyGenerationState::Failed && m_retryCount >= kAutomaticRetries) {
        text = QStringLiteral("Try Again");
        style = QStringLiteral("QPushButton { background-color: %1; color: %2; }")
                    .arg(StateColours::kOrange.name(), kOnOrange.name());
    } else if (!generating) {
        text = QStringLiteral("Generate Encryption Keys");
    }
    m_button->setText(text);
    // An empty style is set too, which removes the orange left from an earlier failure.
    m_button->setStyleSheet(style);
    m_button->setEnabled(!generating);
    // The button shows no text while it is busy, so assistive tools get a name of their own.
    m_button->setAccessibleName(generating ? QStringLiteral("Generating keys") : text);
    m_buttonSpinner->setColour(palette().color(QPalette::Mid));
    m_buttonSpinner->setVisible(generating);
}

void EncryptionSetupScreen::changeEvent(QEvent* event)
{
    // The style sheets hold fixed colours worked out from the theme, so a new palette needs a full
    // redraw. The event can also come while the constructor is still at work, before the button
    // and the card that refresh() uses exist.
    if (event->type() == QEvent::PaletteChange && m_button)
        refresh();
    QWidget::changeEvent(event);
}
