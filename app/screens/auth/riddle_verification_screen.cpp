/*
 * Draws a random code as a distorted picture, compares it with what the user types, and reports
 * one result to the coroutine in open. An answer passes through verifyCaptcha, a short timer and
 * finishVerification, which either closes the screen or shows an error and makes a new code. Ways
 * out other than plain destruction meet in closeWith, and m_closed keeps a result from being sent
 * twice. While open, the screen covers its parent and disables the siblings, so whatever ends it
 * must enable them again. refreshState has to follow a change to m_isVerifying or m_errorMessage,
 * as the widgets do not watch them.
 */
#include "screens/auth/riddle_verification_screen.h"

#include "screens/auth/distorted_captcha_painter.h"
#include "screens/auth/onboarding_widgets.h"
#include "widgets/themed_logo.h"

#include <QAction>
#include <QCoroSignal>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QValidator>
#include <QVBoxLayout>

#include <memory>

namespace {

constexpr int kCardMaxWidth = 400;
constexpr int kLogoSize = 80;
constexpr int kPictureHeight = 100;
constexpr int kButtonHeight = 48;
constexpr int kCheckDelayMs = 500;
constexpr int kErrorShownMs = 3000;

// Desktop keyboards cannot be asked for capitals; typed letters become them.
class UpperCaseFilter final : public QValidator {
public:
    using QValidator::QValidator;
    // Even an empty input is Acceptable, so QLineEdit still emits returnPressed for an empty field
    // and verifyCaptcha can answer it with a message. Writing to the reference is what changes the
    // field: ab3 becomes AB3.
    State validate(QString& input, int&) const override
    {
        input = input.toUpper();
        return Acceptable;
    }
};

// The code picture. It is drawn again only for a new code or a new size, so
// it holds still while the user reads it.
class CaptchaView final : public QWidget {
public:
    CaptchaView(QRandomGenerator& random, QWidget* parent) : QWidget(parent), m_random(random)
    {
        setObjectName(QStringLiteral("captcha_picture"));
        setFixedHeight(kPictureHeight);
        setAccessibleName(QStringLiteral("Verification code picture"));
        setAccessibleDescription(QStringLiteral(
            "A distorted code of six letters and digits. Type its characters into the Enter Code field."));
    }

    void setCode(const QString& code)
    {
        m_code = code;
        // A null pixmap makes the next paintEvent draw afresh. Without it the old code's picture
        // would stay, since neither size nor colour has changed.
        m_cache = QPixmap();
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QColor primary = palette().color(QPalette::Highlight);
        // The ground is light in both themes; a light primary (dark theme)
        // would leave characters that cannot be read.
        if (primary.lightnessF() > 0.6)
            primary = QColor(0x21, 0x21, 0x21);
        // The cache is measured in device pixels: a view of 352 by 100 at a ratio of 1.5 needs a
        // pixmap of 528 by 150. A change of the ratio or of the highlight colour therefore causes
        // a redraw too.
        if (m_cache.isNull() || m_cache.size() != size() * devicePixelRatioF() || m_cachedPrimary != primary)
            redraw(primary);
        QPainter painter(this);
        painter.drawPixmap(0, 0, m_cache);
    }

private:
    void redraw(const QColor& primary)
    {
        m_cachedPrimary = primary;
        const qreal ratio = devicePixelRatioF();
        m_cache = QPixmap(size() * ratio);
        // With the ratio set on the pixmap, the drawing below can use the widget's own
        // coordinates.
        m_cache.setDevicePixelRatio(ratio);
        m_cache.fill(Qt::transparent);
        QPainter painter(&m_cache);
        painter.setRenderHint(QPainter::Antialiasing);
        // Half a pixel inwards keeps the one-pixel outline wholly inside the picture and on whole
        // pixels.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath clip;
        clip.addRoundedRect(box, 8, 8);
        // A light ground in both themes: the code's colours include black.
        painter.fillPath(clip, QColor(0xF5, 0xF5, 0xF5));
        painter.setClipPath(clip);
        const DistortedCaptchaPainter captcha(m_code, primary, m_random);
        captcha.paint(painter, size());
        // The clip runs along the middle of the outline, so it has to end first, or the outer half
        // of the line would be cut off.
        painter.setClipping(false);
        painter.setPen(QPen(palette().color(QPalette::Mid), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(clip);
    }

    // Belongs to the screen that holds this view; makeCode and the drawing take their numbers from
    // the same generator.
    QRandomGenerator& m_random;
    QString m_code;
    QPixmap m_cache;
    QColor m_cachedPrimary;
};

QFrame* makeBox(const QString& name, QWidget* parent)
{
    auto* box = new QFrame(parent);
    box->setObjectName(name);
    return box;
}

} // namespace

RiddleVerificationScreen::RiddleVerificationScreen(QWidget* parent)
    : QWidget(parent)
    , m_random(QRandomGenerator::securelySeeded())
    , m_checkTimer(new QTimer(this))
    , m_errorTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("riddle_verification_screen"));
    setAccessibleName(QStringLiteral("Verification"));
    setAutoFillBackground(true);
    m_checkTimer->setSingleShot(true);
    m_checkTimer->setInterval(kCheckDelayMs);
    connect(m_checkTimer, &QTimer::timeout, this, &RiddleVerificationScreen::finishVerification);
    m_errorTimer->setSingleShot(true);
    m_errorTimer->setInterval(kErrorShownMs);
    connect(m_errorTimer, &QTimer::timeout, this, [this] {
        m_errorMessage.clear();
        refreshState();
    });

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* outer = new QVBoxLayout(content);
    outer->addStretch(1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    // The stretch of 100 against 1 on each side gives the card nearly the whole width until it
    // reaches its maximum of 400; the side stretches share what is left, about 300 each in a row
    // of 1000.
    row->addWidget(buildCard(), 100);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
    scroll->setWidget(content);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildTopBar());
    layout->addWidget(scroll, 1);

    // The constructor reads the parent's size once; the event filter keeps the screen at that size
    // when the parent is resized later.
    if (parent) {
        parent->installEventFilter(this);
        setGeometry(parent->rect());
        coverSiblings();
    }
    // These calls come last because they use the picture, the buttons and the field that buildCard
    // and buildTopBar create.
    generateCaptcha();
    refreshIcons();
    refreshState();
}

RiddleVerificationScreen::~RiddleVerificationScreen()
{
    // After closeWith the list is already empty and this does nothing. If the screen is destroyed
    // while still open, the siblings that still exist are enabled again here.
    uncoverSiblings();
    // Dismissed without an answer: the opener learns it, later, from the queue.
    if (!m_closed && m_outcome)
        emit m_outcome->finished(-1);
}

QCoro::Task<std::optional<bool>> RiddleVerificationScreen::open(QWidget* parent)
{
    // The outcome lives in the coroutine's frame across the await. The screen holds only a
    // QPointer to it, which turns null if the frame goes first.
    auto outcome = std::make_unique<VerificationOutcome>();
    VerificationOutcome* watched = outcome.get();
    auto* screen = new RiddleVerificationScreen(parent);
    screen->m_outcome = watched;
    screen->show();
    screen->raise();
    screen->m_input->setFocus();
    const std::optional<int> result = co_await qCoro(watched, &VerificationOutcome::finished);
    // A result of -1 becomes no value, 0 becomes false and 1 becomes true, so the caller can tell
    // the back arrow from a dismissal.
    if (!result || *result < 0)
        co_return std::nullopt;
    co_return *result == 1;
}

QString RiddleVerificationScreen::makeCode(QRandomGenerator& random)
{
    QString code;
    // The alphabet has 32 characters and bounded excludes its limit, so the index runs from 0, an
    // A, to 31, a 9. Characters may repeat, which makes 32 to the power of 6, about 1.07 billion,
    // possible codes.
    for (int i = 0; i < kCodeLength; ++i)
        code.append(kAlphabet.at(static_cast<int>(random.bounded(static_cast<quint32>(kAlphabet.size())))));
    return code;
}

QWidget* RiddleVerificationScreen::buildTopBar()
{
    auto* bar = new QWidget(this);
    bar->setProperty("yorvRole", QStringLiteral("appBar"));
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setFixedHeight(56);
    auto* back = new QPushButton(bar);
    back->setObjectName(QStringLiteral("back_button"));
    back->setAccessibleName(QStringLiteral("Back"));
    back->setToolTip(QStringLiteral("Back"));
    back->setFixedSize(40, 40);
    back->setIconSize(QSize(22, 22));
    styleAsTextButton(back);
    m_back = back;
    connect(back, &QPushButton::clicked, this, &RiddleVerificationScreen::goBack);
    auto* title = new QLabel(QStringLiteral("Verification"), bar);
    title->setProperty("yorvRole", QStringLiteral("appBarTitle"));
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    font.setBold(true);
    title->setFont(font);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(8, 0, 16, 0);
    layout->addWidget(back);
    layout->addWidget(title, 1);
    return bar;
}

QWidget* RiddleVerificationScreen::buildCard()
{
    // Created without a parent; it gets one when the constructor puts the row that holds it into
    // the content's layout.
    auto* card = new QFrame;
    card->setProperty("yorvRole", QStringLiteral("card"));
    card->setMaximumWidth(kCardMaxWidth);
    card->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);

    m_logo = new ThemedLogo(QSize(QWIDGETSIZE_MAX, kLogoSize), card);
    m_logo->setFixedHeight(kLogoSize);
    layout->addWidget(m_logo);

    auto* heading = new QLabel(QStringLiteral("Verify You're Human"), card);
    heading->setAlignment(Qt::AlignCenter);
    QFont headingFont = heading->font();
    headingFont.setBold(true);
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.5);
    heading->setFont(headingFont);
    auto* subtitle = new QLabel(QStringLiteral("Enter the code shown below"), card);
    subtitle->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    layout->addWidget(subtitle);

    auto* picture = new CaptchaView(m_random, card);
    m_picture = picture;
    layout->addWidget(picture);

    auto* newCode = new QPushButton(QStringLiteral("Generate New Code"), card);
    newCode->setObjectName(QStringLiteral("new_code_button"));
    newCode->setAccessibleName(QStringLiteral("Generate New Code"));
    styleAsTextButton(newCode);
    newCode->setIconSize(QSize(18, 18));
    m_newCode = newCode;
    connect(newCode, &QPushButton::clicked, this, &RiddleVerificationScreen::generateCaptcha);
    layout->addWidget(newCode, 0, Qt::AlignHCenter);

    auto* fieldLabel = new QLabel(QStringLiteral("Enter Code"), card);
    m_input = new QLineEdit(card);
    m_input->setObjectName(QStringLiteral("code_field"));
    m_input->setAccessibleName(QStringLiteral("Enter Code"));
    m_input->setInputMethodHints(Qt::ImhUppercaseOnly | Qt::ImhNoPredictiveText);
    m_input->setValidator(new UpperCaseFilter(m_input));
    m_input->setAlignment(Qt::AlignCenter);
    m_input->setMinimumHeight(52);
    // The action starts with an empty icon, as do the back and new-code buttons; refreshIcons
    // supplies the images because their colours depend on the palette.
    m_fieldIcon = m_input->addAction(QIcon(), QLineEdit::LeadingPosition);
    QFont inputFont = m_input->font();
    inputFont.setPointSize(20);
    inputFont.setBold(true);
    inputFont.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    m_input->setFont(inputFont);
    m_input->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid palette(mid); }"));
    fieldLabel->setBuddy(m_input);
    connect(m_input, &QLineEdit::returnPressed, this, &RiddleVerificationScreen::verifyCaptcha);
    layout->addWidget(fieldLabel);
    layout->addWidget(m_input);

    m_verify = new QPushButton(card);
    m_verify->setObjectName(QStringLiteral("verify_button"));
    m_verify->setAccessibleName(QStringLiteral("Verify"));
    m_verify->setFixedHeight(kButtonHeight);
    // The spinner sits inside the button, in a layout of its own. refreshState empties the
    // button's text while the spinner shows, so the two never overlap, and the accessible name
    // still says what the button is.
    m_verifySpinner = new BusySpinner(20, m_verify);
    m_verifySpinner->hide();
    auto* buttonLayout = new QHBoxLayout(m_verify);
    buttonLayout->addWidget(m_verifySpinner, 0, Qt::AlignCenter);
    connect(m_verify, &QPushButton::clicked, this, &RiddleVerificationScreen::verifyCaptcha);
    layout->addWidget(m_verify);

    m_errorBox = makeBox(QStringLiteral("code_error_box"), card);
    // The id selector limits the border to the box; a rule without a selector would reach the
    // labels inside it as well.
    m_errorBox->setStyleSheet(QStringLiteral(
        "#code_error_box { border: 1px solid %1; border-radius: 8px; background: transparent; }")
                                 .arg(kErrorRed.name()));
    auto* errorLayout = new QHBoxLayout(m_errorBox);
    auto* errorIcon = new IconBadge(LineIcon::Error, 20, m_errorBox);
    errorIcon->setColour(StateColours::kRed);
    m_errorText = new QLabel(m_errorBox);
    m_errorText->setWordWrap(true);
    errorLayout->addWidget(errorIcon);
    errorLayout->addWidget(m_errorText, 1);
    layout->addWidget(m_errorBox);

    auto* hint = makeBox(QStringLiteral("code_hint_box"), card);
    hint->setStyleSheet(QStringLiteral(
        "#code_hint_box { border: 1px solid palette(mid); border-radius: 8px; background: transparent; }"));
    auto* hintLayout = new QHBoxLayout(hint);
    auto* hintIcon = new IconBadge(LineIcon::Info, 20, hint);
    auto* hintText = new QLabel(QStringLiteral("Type the exact characters shown above"), hint);
    hintText->setWordWrap(true);
    hintText->setStyleSheet(QStringLiteral("border: none;"));
    hintLayout->addWidget(hintIcon);
    hintLayout->addWidget(hintText, 1);
    layout->addWidget(hint);
    return card;
}

void RiddleVerificationScreen::generateCaptcha()
{
    // The typed text is left alone here; only finishVerification clears it.
    m_captchaCode = makeCode(m_random);
    // m_picture is declared as a plain QWidget because CaptchaView is local to this file. The cast
    // holds as long as buildCard stores nothing but a CaptchaView in it.
    static_cast<CaptchaView*>(m_picture)->setCode(m_captchaCode);
    // Sent last, so a listener that reads the code already gets the new one.
    emit codeChanged();
}

void RiddleVerificationScreen::verifyCaptcha()
{
    // Enter and the button both lead here. A second request during the wait must neither restart
    // the timer nor replace the pending answer.
    if (m_isVerifying || m_closed)
        return;
    // Spaces at the ends and the case do not count: " ab3k9z " is compared as "AB3K9Z". Text of
    // spaces alone is treated as empty and does not use up the code.
    const QString answer = m_input->text().trimmed().toUpper();
    if (answer.isEmpty()) {
        m_errorMessage = QStringLiteral("Please enter the code");
        refreshState();
        return;
    }
    // finishVerification compares this copy, not whatever the field holds when the timer fires.
    m_pendingAnswer = answer;
    m_isVerifying = true;
    m_errorMessage.clear();
    refreshState();
    m_checkTimer->start();
}

void RiddleVerificationScreen::finishVerification()
{
    // Cleared before the comparison, so the field and the button work again after a wrong answer.
    m_isVerifying = false;
    refreshState();
    if (m_pendingAnswer == m_captchaCode) {
        closeWith(1);
        return;
    }
    m_errorMessage = QStringLiteral("Incorrect code. Please try again.");
    // A wrong answer uses up its code: the field is emptied and a new picture drawn, so the next
    // attempt faces other characters. The refreshState below then shows the message.
    m_input->clear();
    generateCaptcha();
    refreshState();
    // Starting a running timer begins its three seconds again, so a second wrong answer has its
    // message shown for the full time.
    m_errorTimer->start();
}

void RiddleVerificationScreen::goBack()
{
    closeWith(0);
}

void RiddleVerificationScreen::closeWith(int result)
{
    if (m_closed)
        return;
    // Set before the signal goes out, so that a nested call returns above and the destructor does
    // not send -1 after a real result.
    m_closed = true;
    // Going back during the half-second wait must not be followed by finishVerification on a
    // closed screen.
    m_checkTimer->stop();
    m_errorTimer->stop();
    if (m_outcome)
        emit m_outcome->finished(result);
    uncoverSiblings();
    hide();
    // The call can come from a click on the back button, a child of this screen, so the deletion
    // has to wait for the event loop.
    deleteLater();
}

void RiddleVerificationScreen::coverSiblings()
{
    for (QWidget* sibling : parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // A sibling that is disabled already is not recorded. Otherwise uncoverSiblings would
        // enable a widget that was disabled before the screen opened.
        if (sibling == this || !sibling->isEnabled())
            continue;
        sibling->setEnabled(false);
        m_covered.append(sibling);
    }
}

void RiddleVerificationScreen::uncoverSiblings()
{
    for (const QPointer<QWidget>& sibling : std::as_const(m_covered)) {
        // The pointer is null for a sibling that was deleted while the screen covered it.
        if (sibling)
            sibling->setEnabled(true);
    }
    m_covered.clear();
}

void RiddleVerificationScreen::refreshState()
{
    m_input->setEnabled(!m_isVerifying);
    m_verify->setEnabled(!m_isVerifying);
    m_verify->setText(m_isVerifying ? QString() : QStringLiteral("Verify"));
    m_verifySpinner->setColour(palette().color(QPalette::Mid));
    m_verifySpinner->setVisible(m_isVerifying);
    m_errorText->setText(m_errorMessage);
    m_errorBox->setAccessibleName(m_errorMessage);
    m_errorBox->setVisible(!m_errorMessage.isEmpty());
}

void RiddleVerificationScreen::refreshIcons()
{
    // The icons are images painted in one colour and do not follow the palette by themselves, so
    // changeEvent calls this again when the palette changes. The sizes of 22 and 18 match the icon
    // sizes set on the buttons.
    const QColor text = palette().color(QPalette::WindowText);
    m_back->setIcon(lineIconImage(LineIcon::Back, text, 22));
    m_newCode->setIcon(lineIconImage(LineIcon::Refresh, text, 18));
    m_fieldIcon->setIcon(lineIconImage(LineIcon::Text, palette().color(QPalette::Mid), 18));
    const QColor error = AppTheme::themeFor(AppTheme::brightnessOf(this)).colorScheme.errorText;
    m_errorText->setStyleSheet(QStringLiteral("color: %1; border: none;").arg(error.name()));
}

bool RiddleVerificationScreen::eventFilter(QObject* watched, QEvent* event)
{
    // No layout here places the screen in its parent, so it follows the parent's size itself. The
    // event is passed on, and the parent still handles its own resize.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void RiddleVerificationScreen::keyPressEvent(QKeyEvent* event)
{
    // Reports -1 where the back arrow reports 0, so open returns no value instead of false. Other
    // keys go on to QWidget.
    if (event->key() == Qt::Key_Escape) {
        closeWith(-1);
        return;
    }
    QWidget::keyPressEvent(event);
}

void RiddleVerificationScreen::changeEvent(QEvent* event)
{
    // The logo is null until buildCard makes it; a palette change before that finds no icons to
    // repaint.
    if (event->type() == QEvent::PaletteChange && m_logo)
        refreshIcons();
    QWidget::changeEvent(event);
}
