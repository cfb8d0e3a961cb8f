/*
 * Builds a one-column page for a start that failed and keeps it in step with the palette. The
 * constructor does nearly all the work: the cause picks the advice, while the details text is
 * shown as passed in. Afterwards only the colour of the details changes, through changeEvent and
 * refreshColours, which both rely on the label the constructor stored.
 */
#include "shell/startup_failure_view.h"

#include "shell/centred_page.h"
#include "theme/app_theme.h"
#include "widgets/image_picker/line_icons.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace {

constexpr int kIconSize = 56;

} // namespace

using centred_page::makeText;

StartupFailureView::StartupFailureView(Cause cause, const QString& details, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("startup_failure"));
    setAutoFillBackground(true);
    // Joins title, advice and details with blank lines, so assistive tools get the whole message
    // from the view itself. It is set once, as none of the three texts changes later.
    setAccessibleName(title() + QStringLiteral("\n\n") + advice(cause) + QStringLiteral("\n\n") + details);

    // One column of readable width, centred in the window.
    QWidget* column = centred_page::makeColumn(this);

    auto* icon = new IconBadge(LineIcon::Error, kIconSize, column);
    icon->setColour(kErrorRed);
    icon->setAccessibleName(QStringLiteral("Error"));

    QLabel* heading = centred_page::makeHeading(title(), column);
    heading->setObjectName(QStringLiteral("startup_failure_title"));

    m_advice = makeText(advice(cause), column);
    m_advice->setObjectName(QStringLiteral("startup_failure_advice"));

    auto* detailsHeading = makeText(QStringLiteral("Details"), column);
    // font() gives a copy, so the change takes effect only through setFont.
    QFont small = detailsHeading->font();
    small.setBold(true);
    detailsHeading->setFont(small);
    m_details = makeText(details, column);
    m_details->setObjectName(QStringLiteral("startup_failure_details"));
    m_details->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono = m_details->font();
    mono.setPointSizeF(mono.pointSizeF() * 0.9);
    m_details->setFont(mono);

    auto* inner = new QVBoxLayout(column);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(12);
    inner->addWidget(icon, 0, Qt::AlignHCenter);
    inner->addWidget(heading);
    inner->addWidget(m_advice);
    inner->addSpacing(16);
    inner->addWidget(detailsHeading);
    inner->addWidget(m_details);
    centred_page::placeColumn(this, column);
    // Must follow the creation of m_details, which refreshColours uses without a check.
    refreshColours();
}

QString StartupFailureView::title()
{
    return QStringLiteral("yorv messenger could not start.");
}

QString StartupFailureView::advice(Cause cause)
{
    switch (cause) {
    case Cause::NoKeychain:
        return QStringLiteral(
            "No keychain service is running. yorv keeps your keys in the system keychain: install and start one "
            "(on Linux: GNOME Keyring, package \"gnome-keyring\", or KWallet), then start yorv messenger again.");
    case Cause::HandOverRefused:
        return QStringLiteral(
            "The yorv messenger window already open for this data folder could not start, so it cannot take "
            "these files. Close it, mend what its window and the details below name, then start yorv messenger "
            "again.");
    // Leaves the switch for the general advice below, which so also serves as the fallback.
    case Cause::Other:
        break;
    }
    return QStringLiteral("Start yorv messenger again. If this keeps happening, the details below say what failed.");
}

QString StartupFailureView::details() const
{
    // The label holds the only copy of the text.
    return m_details->text();
}

void StartupFailureView::refreshColours()
{
    // Starts from the label's own palette to keep its other roles; the muted colour comes from the
    // view's palette, so it follows a theme change. Setting it on the label does not send the view
    // another PaletteChange.
    QPalette muted = m_details->palette();
    muted.setColor(QPalette::WindowText, palette().color(QPalette::Mid));
    m_details->setPalette(muted);
}

void StartupFailureView::changeEvent(QEvent* event)
{
    // The event can arrive during construction, before the label exists.
    if (event->type() == QEvent::PaletteChange && m_details)
        refreshColours();
    QWidget::changeEvent(event);
}
