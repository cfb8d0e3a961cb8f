/*
 * Shows a password's strength as bars and a label and blends their colours when the level changes.
 * setStrength() computes the target colours, then applies them at once or starts an animation
 * whose steps mix m_from into m_to. Both ways go through applyColors(), which records in m_shown
 * what is drawn, so the next change can start from there.
 */
#include "screens/auth/password_strength_meter.h"
#include "theme/app_theme.h"

#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVariantAnimation>
#include <QVBoxLayout>

namespace {

constexpr int kBars = 3;
constexpr int kBarHeight = 4;
constexpr int kBarGap = 4;

// One bar, painted in its colour.
class StrengthBar final : public QWidget {
public:
    explicit StrengthBar(QWidget* parent) : QWidget(parent) { setFixedHeight(kBarHeight); }
    void setColor(const QColor& color)
    {
        m_color = color;
        update();
    }
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_color);
        // A radius of half the height, 2 for a bar 4 high, rounds the ends fully.
        painter.drawRoundedRect(rect(), kBarHeight / 2.0, kBarHeight / 2.0);
    }

private:
    QColor m_color;
};

// The usual ease-in-out: a cubic Bézier through (0.42, 0) and (0.58, 1).
QEasingCurve easeInOut()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // The spline starts at (0, 0) by itself and has to end at (1, 1), so this one segment is the
    // whole curve.
    curve.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    return curve;
}

QColor mix(const QColor& from, const QColor& to, double t)
{
    // Adding 0.5 before the cast rounds to the nearest value: from 0 to 255 at t = 0.5 gives 128.
    // Alpha is not mixed; the result is opaque.
    const auto channel = [t](int a, int b) { return static_cast<int>(a + (b - a) * t + 0.5); };
    return QColor(channel(from.red(), to.red()), channel(from.green(), to.green()), channel(from.blue(), to.blue()));
}

} // namespace

PasswordStrengthMeter::PasswordStrengthMeter(QWidget* parent)
    : QWidget(parent), m_label(new QLabel(this)), m_transition(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("strength_meter"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bars = new QHBoxLayout;
    bars->setSpacing(kBarGap);
    for (int i = 0; i < kBars; ++i) {
        auto* bar = new StrengthBar(this);
        m_bars.append(bar);
        bars->addWidget(bar);
    }
    layout->addLayout(bars);
    layout->addWidget(m_label);
    m_transition->setDuration(kTransitionMs);
    m_transition->setStartValue(0.0);
    m_transition->setEndValue(1.0);
    m_transition->setEasingCurve(easeInOut());
    connect(m_transition, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { onTransitionStep(value.toDouble()); });
    m_shown = colorsFor(PasswordStrength::None);
    // Has to follow the loop above, since applyColors() indexes m_bars up to kBars.
    applyColors(m_shown);
}

QColor PasswordStrengthMeter::levelColor(PasswordStrength strength)
{
    switch (strength) {
    case PasswordStrength::Weak: return kErrorRed;
    case PasswordStrength::Medium: return kWarningOrange;
    case PasswordStrength::Strong: return kSuccessGreen;
    case PasswordStrength::None: break;
    }
    return QColor(0x9E, 0x9E, 0x9E);
}

QColor PasswordStrengthMeter::labelColorFor(PasswordStrength strength, const AppColorScheme& scheme)
{
    switch (strength) {
    case PasswordStrength::Weak: return scheme.errorText;
    case PasswordStrength::Medium: return scheme.warningText;
    case PasswordStrength::Strong: return scheme.successText;
    case PasswordStrength::None: break;
    }
    // None has no text colour in the scheme and takes the same grey as an unfilled bar.
    return levelColor(strength);
}

PasswordStrengthMeter::Colors PasswordStrengthMeter::colorsFor(PasswordStrength strength) const
{
    Colors colors;
    // For Medium this is 2: bars 0 and 1 take the orange, bar 2 the grey of None.
    const int filled = passwordStrengthBars(strength);
    for (int i = 0; i < kBars; ++i)
        colors.bars.append(levelColor(i < filled ? strength : PasswordStrength::None));
    // Only the label depends on the theme, so a stored result goes stale when the theme changes;
    // changeEvent() computes it anew.
    colors.label = labelColorFor(strength, AppTheme::themeFor(AppTheme::brightnessOf(this)).colorScheme);
    return colors;
}

void PasswordStrengthMeter::changeEvent(QEvent* event)
{
    // Another theme: the label takes its readable colour at once.
    if (event->type() == QEvent::PaletteChange && m_bars.size() == kBars) {
        // The size check above skips palette events that arrive before the constructor has made
        // the bars. A running animation must stop first, or its next step would mix from the old
        // m_from over the new colours.
        m_transition->stop();
        m_to = colorsFor(m_strength);
        applyColors(m_to);
    }
    QWidget::changeEvent(event);
}

void PasswordStrengthMeter::setStrength(PasswordStrength strength)
{
    // Typing on within the same level ends here, so a running transition continues instead of
    // starting again.
    if (strength == m_strength)
        return;
    const PasswordStrength previous = m_strength;
    m_strength = strength;
    const QString label = passwordStrengthLabel(strength);
    m_label->setText(label);
    setAccessibleName(QStringLiteral("Password strength: ") + label);
    m_transition->stop();
    m_to = colorsFor(strength);
    // Going back to None jumps as well; applyColors() still updates m_shown, so a later transition
    // starts from the right colours.
    if (previous == PasswordStrength::None || strength == PasswordStrength::None) {
        applyColors(m_to);
        return;
    }
    // From what is drawn now, also halfway through an earlier change.
    m_from = m_shown;
    m_transition->start();
}

void PasswordStrengthMeter::onTransitionStep(double progress)
{
    // progress arrives already eased. At 0 mix() gives m_from and at 1 exactly m_to, so the last
    // step needs no correction.
    Colors step;
    for (int i = 0; i < kBars; ++i)
        step.bars.append(mix(m_from.bars.value(i), m_to.bars.value(i), progress));
    step.label = mix(m_from.label, m_to.label, progress);
    applyColors(step);
}

void PasswordStrengthMeter::applyColors(const Colors& colors)
{
    m_shown = colors;
    // The cast holds because the constructor puts only StrengthBar objects into m_bars; the list
    // is typed QWidget* as the class is local to this file.
    for (int i = 0; i < kBars; ++i)
        static_cast<StrengthBar*>(m_bars[i])->setColor(colors.bars.value(i));
    m_label->setStyleSheet(QStringLiteral("color: %1;").arg(colors.label.name()));
}

// value() returns an invalid QColor for an index outside the bars instead of failing.
QColor PasswordStrengthMeter::barColor(int index) const { return m_shown.bars.value(index); }

QColor PasswordStrengthMeter::labelColor() const { return m_shown.label; }

QString PasswordStrengthMeter::labelText() const { return m_label->text(); }
