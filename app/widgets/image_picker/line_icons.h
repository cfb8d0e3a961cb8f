#pragma once

#include "theme/app_theme.h"

#include <QColor>
#include <QIcon>
#include <QString>
#include <QWidget>

class QPainter;
class QVariantAnimation;

// Line symbols, drawn on a 24 by 24 grid so that
// they look the same whatever fonts the desktop has.
enum class LineIcon {
    Shield,
    Check,
    Error,
    Lock,
    EyeOff,
    Devices,
    Camera,
    Photo,
    Delete,
    Refresh,
    Info,
    Text,
    Close,
    Back,
    Person,
    VideoCamera,
    PaperClip,
    Film,
};

void paintLineIcon(QPainter& painter, LineIcon icon, const QRectF& box, const QColor& colour);

// A symbol, optionally on a tinted circle or rounded square.
class IconBadge final : public QWidget {
    Q_OBJECT

public:
    enum class Backdrop { None, Circle, RoundedSquare };

    IconBadge(LineIcon icon, int size, QWidget* parent = nullptr);

    void setIcon(LineIcon icon);
    // An invalid colour follows the palette's text colour.
    void setColour(const QColor& colour);
    // The backdrop is the colour at the given opacity, with an optional ring.
    void setBackdrop(Backdrop backdrop, qreal opacity, qreal ringOpacity = 0.0);
    // A backdrop of its own colour; an invalid one takes the symbol's.
    void setBackdropColour(const QColor& colour);
    // The symbol's share of the badge's side.
    void setIconScale(qreal scale);
    // Hides the symbol and keeps the backdrop (something else shows inside).
    void setSymbolVisible(bool visible);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor effectiveColour() const;

    LineIcon m_icon;
    QColor m_colour;
    QColor m_backdropColour;
    Backdrop m_backdrop = Backdrop::None;
    qreal m_opacity = 0.0;
    qreal m_ringOpacity = 0.0;
    qreal m_iconScale = 1.0;
    bool m_symbolVisible = true;
};

// An indeterminate circular progress indicator that turns while shown.
class BusySpinner final : public QWidget {
    Q_OBJECT

public:
    explicit BusySpinner(int size, QWidget* parent = nullptr);
    void setColour(const QColor& colour);
    // Invalid: the palette's text colour.
    QColor colour() const { return m_colour; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QVariantAnimation* m_turn;
    QColor m_colour;
    qreal m_angle = 0.0;
};

// The symbol as an icon for buttons, in the given colour.
QIcon lineIconImage(LineIcon icon, const QColor& colour, int size);

// Fixed colours of success, progress and failure states.
namespace StateColours {
inline const QColor kBlue{0x19, 0x76, 0xD2};
inline const QColor kOrange{0xF5, 0x7C, 0x00};
inline const QColor kGreen{0x38, 0x8E, 0x3C};
inline const QColor kRed = kErrorRed;
} // namespace StateColours
