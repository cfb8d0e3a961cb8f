/*
 * Paints and wires the small widgets the home screens share: icon buttons, the title bar, the busy
 * arc, the empty-state column and the notice at the bottom of a window. Their colours come from
 * colorsOf, which picks the light or dark scheme from the palette around a widget. The button, the
 * bar and the arc ask for it while painting and so follow a theme change on their next repaint.
 * The empty state bakes colours into a pixmap and label palettes and has to refresh them, while
 * the notice reads the scheme once, when it is built.
 */
#include "screens/home/home_widgets.h"

#include "screens/home/app_bar_metrics.h"
#include "widgets/notice_placement.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyleOptionToolButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kSnackBarMs = 4000;
constexpr int kIconButtonSize = 40;
constexpr int kIconSize = 22;

} // namespace

// Both schemes are built on the first call and kept for the life of the program, so the returned
// reference stays valid and calls from paint events stay cheap. If no ancestor has an opaque
// window colour, the walk ends at null and brightnessOf is asked with that.
const AppColorScheme& colorsOf(const QWidget* context)
{
    static const AppColorScheme light = AppTheme::lightTheme().colorScheme;
    static const AppColorScheme dark = AppTheme::darkTheme().colorScheme;
    // A see-through background says nothing about the theme: ask the first
    // ancestor that paints one.
    const QWidget* widget = context;
    while (widget && widget->palette().color(QPalette::Window).alpha() < 255)
        widget = widget->parentWidget();
    return AppTheme::brightnessOf(widget) == Brightness::Dark ? dark : light;
}

// --- IconButton ----------------------------------------------------------------

IconButton::IconButton(HomeIcon icon, const QString& accessibleName, QWidget* parent)
    : QToolButton(parent), m_icon(icon)
{
    setAccessibleName(accessibleName);
    setToolTip(accessibleName);
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(kIconButtonSize, kIconButtonSize);
    setFocusPolicy(Qt::StrongFocus);
}

// Leaves the accessible name and the tooltip alone; a caller that changes the button's meaning
// sets them too, as AppBar::setLeading does.
void IconButton::setHomeIcon(HomeIcon icon)
{
    m_icon = icon;
    update();
}

// Replaces the tool button's own painting entirely, so hover, press, focus and the disabled state
// have to be shown here.
void IconButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppColorScheme& colors = colorsOf(this);
    // The window carries this attribute once focus has been moved by keyboard, so focus gained by
    // a click alone draws no wash.
    const bool keyboardFocus = hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange);
    if (isDown() || underMouse() || keyboardFocus) {
        QColor wash = colors.onSurface;
        wash.setAlphaF(isDown() ? 0.14 : 0.07);
        painter.setPen(Qt::NoPen);
        painter.setBrush(wash);
        painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
    QColor color = palette().color(QPalette::WindowText);
    if (!isEnabled())
        color.setAlphaF(0.38);
    // Centres the icon: (40 - 22) / 2 leaves 9 pixels on each side.
    const QRectF iconRect((width() - kIconSize) / 2.0, (height() - kIconSize) / 2.0, kIconSize, kIconSize);
    HomeIcons::paint(painter, iconRect, m_icon, color);
}

// --- AppBar --------------------------------------------------------------------

AppBar::AppBar(const QString& title, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("app_bar"));
    setProperty("yorvRole", QStringLiteral("appBar"));
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedHeight(kAppBarHeight);
    m_layout = new QHBoxLayout(this);
    m_layout->setContentsMargins(8, 0, 8, 0);
    m_layout->setSpacing(4);
    m_leading = new IconButton(HomeIcon::Back, QStringLiteral("Back"), this);
    m_leading->setObjectName(QStringLiteral("app_bar_leading"));
    // A box layout gives a hidden widget no room, so the title moves right once setLeading shows
    // the button.
    m_leading->hide();
    connect(m_leading, &QToolButton::clicked, this, &AppBar::leadingClicked);
    m_title = new QLabel(title, this);
    m_title->setObjectName(QStringLiteral("app_bar_title"));
    m_title->setProperty("yorvRole", QStringLiteral("appBarTitle"));
    QFont font = m_title->font();
    font.setPixelSize(20);
    font.setBold(true);
    m_title->setFont(font);
    m_title->setTextFormat(Qt::PlainText);
    m_layout->addWidget(m_leading);
    m_layout->addSpacing(8); // with the margin, the title at 16
    m_layout->addWidget(m_title, 1);
}

// The title's stretch takes the free width and pushes the actions to the end of the bar; a newer
// action lands after the older ones.
void AppBar::addAction(QWidget* action)
{
    m_layout->addWidget(action);
}

void AppBar::setLeading(HomeIcon icon, const QString& accessibleName)
{
    m_leading->setHomeIcon(icon);
    m_leading->setAccessibleName(accessibleName);
    m_leading->setToolTip(accessibleName);
    m_leading->show();
}

// Works through the left margin alone: a start of 16 gives a margin of 8, 56 gives 48, and a start
// below 8 is held at a margin of 0.
void AppBar::setTitleStart(int x)
{
    // The title follows the left margin and the gap after the leading slot.
    constexpr int kLeadingGap = 8;
    const QMargins margins = m_layout->contentsMargins();
    m_layout->setContentsMargins(std::max(0, x - kLeadingGap), margins.top(), margins.right(), margins.bottom());
}

void AppBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), colorsOf(this).surface);
}

// --- BusyIndicator -------------------------------------------------------------

BusyIndicator::BusyIndicator(int diameter, QWidget* parent)
    : QWidget(parent), m_diameter(diameter), m_timer(new QTimer(this))
{
    setAccessibleName(QStringLiteral("Loading"));
    setFixedSize(sizeHint());
    m_timer->setInterval(16);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // Six degrees a tick make a full turn in 60 ticks, about one second at 16 ms; the modulo
        // keeps the angle from growing without end.
        m_angle = (m_angle + 6) % 360;
        update();
    });
}

QSize BusyIndicator::sizeHint() const
{
    return {m_diameter, m_diameter};
}

void BusyIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A tenth of the diameter but at least 2: a diameter of 32 gives 3.2, one of 16 gives 2.
    const qreal stroke = std::max(2.0, m_diameter / 10.0);
    QPen pen(colorsOf(this).primary, stroke, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    // The pen is centred on the arc's line, so without the inset the outer half of the stroke
    // would be cut off at the widget's edge.
    const QRectF arc = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    // drawArc counts in sixteenths of a degree, counter-clockwise. The negated start makes the arc
    // turn clockwise, and the span of 270 degrees leaves a quarter open.
    painter.drawArc(arc, -m_angle * 16, 270 * 16);
}

// The timer runs between show and hide, so a hidden indicator costs no wakeups.
void BusyIndicator::showEvent(QShowEvent* event)
{
    m_timer->start();
    QWidget::showEvent(event);
}

void BusyIndicator::hideEvent(QHideEvent* event)
{
    m_timer->stop();
    QWidget::hideEvent(event);
}

// --- EmptyStateView ------------------------------------------------------------

EmptyStateView::EmptyStateView(HomeIcon icon, const QString& title, const QString& text, QWidget* parent)
    : QWidget(parent), m_icon(icon)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(8);
    // Together with the equal stretch at the end this centres the column vertically.
    layout->addStretch(1);
    m_iconLabel = new QLabel(this);
    m_iconLabel->setAlignment(Qt::AlignCenter);
    m_iconLabel->setFixedHeight(80);
    layout->addWidget(m_iconLabel);
    layout->addSpacing(8);
    m_title = new QLabel(title, this);
    m_title->setObjectName(QStringLiteral("empty_title"));
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setWordWrap(true);
    m_title->setTextFormat(Qt::PlainText);
    QFont titleFont = m_title->font();
    titleFont.setPixelSize(18);
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    layout->addWidget(m_title);
    m_text = new QLabel(text, this);
    m_text->setObjectName(QStringLiteral("empty_text"));
    m_text->setAlignment(Qt::AlignCenter);
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    layout->addWidget(m_text);
    layout->addStretch(1);
    // Writes to all three labels, so it has to come after they are created.
    refreshColors();
}

void EmptyStateView::setTexts(const QString& title, const QString& text)
{
    m_title->setText(title);
    m_text->setText(text);
}

void EmptyStateView::setIcon(HomeIcon icon)
{
    m_icon = icon;
    refreshColors();
}

void EmptyStateView::setErrorLook(bool error)
{
    m_error = error;
    refreshColors();
}

void EmptyStateView::changeEvent(QEvent* event)
{
    // The refresh sets palettes on the labels, not on this view, so it does not trigger itself
    // again.
    if (event->type() == QEvent::PaletteChange)
        refreshColors();
    QWidget::changeEvent(event);
}

// The icon is a pixmap with its colour drawn in, so a new icon, error state or palette means
// rendering it again. The error look covers the icon and the title; the text line keeps the
// secondary colour.
void EmptyStateView::refreshColors()
{
    const AppColorScheme& colors = colorsOf(this);
    const QColor iconColor = m_error ? colors.error : colors.outline;
    m_iconLabel->setPixmap(HomeIcons::pixmap(m_icon, 80, iconColor));
    const auto tint = [](QLabel* label, const QColor& color) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
    };
    tint(m_title, m_error ? colors.errorText : colors.secondaryText);
    tint(m_text, colors.secondaryText);
}

// --- SnackBar ------------------------------------------------------------------

SnackBar* SnackBar::show(QWidget* host, const QString& text, bool error)
{
    // The bar is a child of the top-level window, not of the host, so it outlives a host view that
    // closes. The host must not be null.
    QWidget* window = host->window();
    if (SnackBar* previous = current(window))
        previous->deleteLater();
    auto* bar = new SnackBar(window, text, error);
    // The static show hides the inherited one, hence the qualified call; a child added to a window
    // already on screen stays invisible without it.
    bar->QLabel::show();
    bar->raise();
    return bar;
}

SnackBar* SnackBar::current(const QWidget* host)
{
    const QWidget* window = host->window();
    // A bar whose time is up exists until the event loop deletes it; the property keeps it from
    // being returned in between.
    for (SnackBar* bar : window->findChildren<SnackBar*>(QString(), Qt::FindDirectChildrenOnly))
        if (!bar->property("yorvLeaving").toBool())
            return bar;
    return nullptr;
}

SnackBar::SnackBar(QWidget* window, const QString& text, bool error) : QLabel(text, window)
{
    setObjectName(QStringLiteral("snack_bar"));
    setAccessibleName(text);
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    const AppColorScheme& colors = colorsOf(window);
    // An ordinary message swaps the scheme's surface and text colours, so it stands out from the
    // screen behind it.
    const QColor background = error ? colors.errorFill : colors.onSurface;
    const QColor foreground = error ? QColor(Qt::white) : colors.surface;
    setStyleSheet(QStringLiteral("QLabel { background-color: %1; color: %2; border-radius: 8px; padding: 12px 16px; }")
                      .arg(background.name(), foreground.name()));
    window->installEventFilter(this);
    // Comes after the style sheet, whose padding counts in the measured size.
    place();
    // With the bar as context, the call is dropped if the bar is deleted before its time is up.
    QTimer::singleShot(kSnackBarMs, this, [this] {
        setProperty("yorvLeaving", true);
        deleteLater();
    });
}

void SnackBar::place()
{
    const QWidget* window = parentWidget();
    // Leaves 16 pixels on either side, up to a width of 560: a window of 1000 gives 560, one of
    // 400 gives 368, and one of 140 gives 108, raised to 120 below.
    const int width = std::min(560, window->width() - 32);
    setFixedWidth(std::max(width, 120));
    // The width has to be fixed first, because the height of the wrapped text follows from it.
    adjustSize();
    const QRect wanted((window->width() - this->width()) / 2, window->height() - height() - NoticePlacement::kMargin,
                       this->width(), height());
    move(NoticePlacement::clearOfControls(window, wanted, this).topLeft());
}

bool SnackBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QLabel::eventFilter(watched, event);
}
