#pragma once

#include "screens/auth/login_validation.h"
#include "theme/app_theme.h"

#include <QColor>
#include <QList>
#include <QWidget>

class QLabel;
class QVariantAnimation;

// Three bars and a label under the password field: 1 (weak), 2 (fair) or
// 3 (strong) bars in the level's colour, the rest grey. A change of level
// moves the colours over 300 ms, easing in and out.
class PasswordStrengthMeter final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kTransitionMs = 300;

    explicit PasswordStrengthMeter(QWidget* parent = nullptr);

    // Coming from none, the colours are set at once.
    void setStrength(PasswordStrength strength);
    PasswordStrength strength() const { return m_strength; }

    // The bars' colour of a level.
    static QColor levelColor(PasswordStrength strength);
    // The label's: the level's hue as the theme's readable text colour.
    static QColor labelColorFor(PasswordStrength strength, const AppColorScheme& scheme);
    // The colours as drawn now.
    QColor barColor(int index) const;
    QColor labelColor() const;
    QString labelText() const;
    // The running change of colours, for inspection.
    QVariantAnimation* transition() const { return m_transition; }

protected:
    void changeEvent(QEvent* event) override;

private:
    struct Colors {
        QList<QColor> bars;
        QColor label;
    };
    Colors colorsFor(PasswordStrength strength) const;
    void applyColors(const Colors& colors);
    void onTransitionStep(double progress);

    PasswordStrength m_strength = PasswordStrength::None;
    QList<QWidget*> m_bars;
    QLabel* m_label;
    QVariantAnimation* m_transition;
    Colors m_shown;
    Colors m_from;
    Colors m_to;
};
