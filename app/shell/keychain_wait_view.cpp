/*
 * Shows a locked keychain and decides when to look again. The view alternates between two states:
 * plan() starts a wait with a countdown and enables the button, and showLooking() ends both and
 * disables it. Either the end of the wait or a click leads to showLooking() and then lookAgain().
 * The view does not read the keychain itself: the receiver of that signal does, and reports a
 * failure through stillLocked(), which plans the next wait.
 */
#include "shell/keychain_wait_view.h"

#include "shell/centred_page.h"
#include "theme/app_theme.h"
#include "utils/clock.h"
#include "utils/retry_with_backoff.h"
#include "widgets/image_picker/line_icons.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int kIconSize = 56;

QLabel* makeText(const QString& text, const QString& name, QWidget* column)
{
    QLabel* label = centred_page::makeText(text, column);
    label->setObjectName(name);
    return label;
}

} // namespace

KeychainWaitView::KeychainWaitView(const QString& details, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("keychain_wait"));
    setAutoFillBackground(true);

    QWidget* column = centred_page::makeColumn(this);

    auto* icon = new IconBadge(LineIcon::Lock, kIconSize, column);
    icon->setAccessibleName(QStringLiteral("Keychain locked"));

    QLabel* heading = centred_page::makeHeading(title(), column);
    heading->setObjectName(QStringLiteral("keychain_wait_title"));

    auto* advice = makeText(this->advice(), QStringLiteral("keychain_wait_advice"), column);
    // Empty for now; plan() fills it at the end of the constructor.
    m_status = makeText(QString(), QStringLiteral("keychain_wait_status"), column);
    m_retry = new QPushButton(QStringLiteral("Try again"), column);
    m_retry->setObjectName(QStringLiteral("keychain_retry"));
    m_retry->setAccessibleName(QStringLiteral("Check the keychain again"));
    m_details = makeText(details, QStringLiteral("keychain_wait_details"), column);
    // Selectable, so the user can copy the failure text.
    m_details->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont small = m_details->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    m_details->setFont(small);
    QPalette muted = m_details->palette();
    muted.setColor(QPalette::WindowText, palette().color(QPalette::Mid));
    m_details->setPalette(muted);

    auto* inner = new QVBoxLayout(column);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(12);
    inner->addWidget(icon, 0, Qt::AlignHCenter);
    inner->addWidget(heading);
    inner->addWidget(advice);
    inner->addWidget(m_status);
    inner->addWidget(m_retry, 0, Qt::AlignHCenter);
    inner->addSpacing(16);
    inner->addWidget(m_details);
    centred_page::placeColumn(this, column);

    connect(m_retry, &QPushButton::clicked, this, [this] {
        // The state changes before the signal goes out. A receiver that answers at once with
        // stillLocked() starts a new plan, which a later showLooking() would cancel.
        showLooking();
        emit lookAgain();
    });
    // Comes last, since it uses the button, the status and the details made above.
    plan();
}

// Defined here because the header only declares ClockTimer, and destroying the unique_ptr members
// needs the complete type.
KeychainWaitView::~KeychainWaitView() = default;

QString KeychainWaitView::title()
{
    return QStringLiteral("Unlock your keychain");
}

QString KeychainWaitView::advice()
{
    return QStringLiteral(
        "yorv keeps your keys in the system keychain, which is locked or refused to let yorv in. Unlock it (on "
        "GNOME: the \"Login\" keyring in \"Passwords and Keys\"), or allow yorv messenger when it asks; yorv goes on "
        "by itself as soon as it can read its key. Nothing is lost meanwhile: messages wait on the server.");
}

QString KeychainWaitView::details() const { return m_details->text(); }

QString KeychainWaitView::status() const { return m_status->text(); }

void KeychainWaitView::stillLocked(const QString& details)
{
    // Counted before plan(), which takes its wait from the count: the constructor plans with 1,
    // the first call here with 2.
    ++m_failures;
    m_details->setText(details);
    plan();
}

void KeychainWaitView::showLooking()
{
    // Without this the old countdown would write over the status below, and the planned look could
    // start during this one. The button stays disabled until stillLocked() plans again.
    m_next.reset();
    m_tick.reset();
    m_retry->setEnabled(false);
    m_status->setText(QStringLiteral("Checking the keychain..."));
    setAccessibleName(title() + QStringLiteral("\n\n") + m_status->text());
}

void KeychainWaitView::plan()
{
    // One duration feeds both timers: m_next alone decides when to look, while m_left is only
    // counted down for the display.
    m_left = doublingWait(m_failures);
    m_retry->setEnabled(true);
    m_next = Clock::current()->startTimer(m_left, false, [this] {
        showLooking();
        emit lookAgain();
    });
    m_tick = Clock::current()->startTimer(std::chrono::seconds(1), true, [this] {
        m_left -= std::chrono::seconds(1);
        refreshStatus();
    });
    refreshStatus();
}

void KeychainWaitView::refreshStatus()
{
    // Rounds up and never shows less than 1: 2500 ms reads 3 s, and a last tick that arrives at 0
    // before m_next fires still reads 1 s.
    const auto seconds = std::max<qint64>(1, std::chrono::ceil<std::chrono::seconds>(m_left).count());
    m_status->setText(QStringLiteral("The keychain is still locked. Checking again in %1 s.").arg(seconds));
    // The accessible name carries the whole page as one text and is renewed with each tick, so it
    // matches what is on the screen.
    setAccessibleName(title() + QStringLiteral("\n\n") + advice() + QStringLiteral("\n\n") + m_status->text()
                      + QStringLiteral("\n\n") + m_details->text());
}
