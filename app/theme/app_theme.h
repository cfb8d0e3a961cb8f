#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

#include <initializer_list>

class QWidget;

enum class Brightness { Light, Dark };

// The one red of the program, the themes' error colour: errors, failures,
// destructive actions and the recording mark, in both themes.
inline const QColor kErrorRed{0xF4, 0x43, 0x36};
// The green of success (a saved photo, a strong password) and the orange of
// a warning (a fair password, keys being made).
inline const QColor kSuccessGreen{0x38, 0x8E, 0x3C};
inline const QColor kWarningOrange{0xF5, 0x7C, 0x00};

// The colour roles of a theme.
struct AppColorScheme {
    Brightness brightness = Brightness::Light;
    QColor primary;
    QColor onPrimary;
    // The table leaves the container roles open; Material's scheme then
    // takes the primary pair, which keeps the look monochrome.
    QColor primaryContainer;
    QColor onPrimaryContainer;
    QColor secondary;
    QColor onSecondary;
    // Open in the table too: the secondary pair.
    QColor secondaryContainer;
    QColor onSecondaryContainer;
    QColor error;
    QColor onError;
    // Open in the table too: the error pair.
    QColor errorContainer;
    QColor onErrorContainer;
    QColor surface;
    QColor onSurface;
    QColor surfaceContainer;
    QColor surfaceContainerHighest;
    QColor outline;
    // Secondary texts at body size and below (previews, times, subtitles,
    // captions, hints): the outline grey moved just far enough toward the
    // text colour to read at 4.5:1 on the page, the surface, and the cards
    // and fields (the surface container). The outline itself stays for
    // lines and icons.
    QColor secondaryText;
    // Coloured texts on the page, the surface and the cards: each the red,
    // orange or green above with its lightness moved just far enough to
    // read at 4.5:1 there. The error colour itself stays for icons, lines
    // and the recording mark.
    QColor errorText;
    QColor warningText;
    QColor successText;
    // Grounds of white text (notices, destructive buttons): the red and the
    // green darkened until white reads on them at 4.5:1, in both themes.
    QColor errorFill;
    QColor successFill;
    // An own message that failed to send: the error colour moved until its
    // on-error text, and its time in that text at 70 %, read on it.
    QColor failedBubble;
    QColor inversePrimary;
    QColor background;
    QColor onBackground;
};

struct ThemeData {
    AppColorScheme colorScheme;
    QPalette palette;
    // Component looks: app bars (yorvRole "appBar"), raised buttons, cards
    // (yorvRole "card"), filled text fields, error texts (yorvRole "errorText").
    QString styleSheet;
};

// The monochrome look: black on white (light) and white on black (dark).
class AppTheme {
public:
    AppTheme() = delete;

    // Built on each read.
    static ThemeData lightTheme();
    static ThemeData darkTheme();
    static ThemeData themeFor(Brightness brightness);
    // The secondary text grey for a ground of its own (a washed row, a
    // badge): the scheme's secondary grey, or the nearest grey beyond it
    // toward the text colour that reads at 4.5:1 there.
    static QColor secondaryTextOn(const AppColorScheme& scheme, const QColor& ground);
    // The opaque colour a translucent wash gives on a ground.
    static QColor washedOver(const QColor& wash, const QColor& ground);
    // Text in its own hue on grounds of one brightness: the colour (washed
    // over the first ground where translucent) with its lightness moved
    // away from them until it reads at 4.5:1 on each.
    static QColor readableOn(const QColor& ink, std::initializer_list<QColor> grounds);
    // A ground in its own hue for one ink: the fill with its lightness moved
    // away from the ink until the ink, at that opacity over it, reads at 4.5:1.
    static QColor groundUnder(const QColor& fill, const QColor& ink, double inkAlpha = 1.0);

    // "assets/yorvblack512.png" when the context's theme is light, otherwise
    // "assets/yorvwhite512.png".
    static QString getLogoAsset(const QWidget* context);
    static QString getLogoAsset(Brightness brightness);
    // The brightness of the theme a view shows (its palette's window colour).
    static Brightness brightnessOf(const QWidget* context);

    // Makes the theme the application's: palette and component looks.
    static void apply(const ThemeData& theme);
};
