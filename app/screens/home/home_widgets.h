#pragma once

#include "screens/home/home_icons.h"
#include "theme/app_theme.h"

#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

class QHBoxLayout;
class QTimer;

// The colours of the theme a view shows, without rebuilding the theme.
const AppColorScheme& colorsOf(const QWidget* context);

// A round, flat button showing one line icon in the palette's text colour
// (or a colour role of the theme); redraws itself when the theme changes.
class IconButton : public QToolButton {
    Q_OBJECT
public:
    IconButton(HomeIcon icon, const QString& accessibleName, QWidget* parent = nullptr);
    HomeIcon homeIcon() const { return m_icon; }
    void setHomeIcon(HomeIcon icon);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    HomeIcon m_icon;
};

// A title bar at the top of a screen. Its leading button is hidden until the
// screen is hosted on a page (back arrow) or in a dialog (close cross).
class AppBar : public QWidget {
    Q_OBJECT
public:
    explicit AppBar(const QString& title, QWidget* parent = nullptr);

    QLabel* titleLabel() const { return m_title; }
    IconButton* leadingButton() const { return m_leading; }
    // Trailing actions, right to left in the order added.
    void addAction(QWidget* action);
    void setLeading(HomeIcon icon, const QString& accessibleName);
    // Where the title starts when no leading button shows (16 unless set);
    // a leading button moves along with it.
    void setTitleStart(int x);

signals:
    void leadingClicked();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QHBoxLayout* m_layout;
    IconButton* m_leading;
    QLabel* m_title;
};

// A spinning arc: something is under way.
class BusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit BusyIndicator(int diameter = 32, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int m_diameter;
    int m_angle = 0;
    QTimer* m_timer;
};

// A centred column: a large icon, a title, a line of text and an optional
// button.
class EmptyStateView : public QWidget {
    Q_OBJECT
public:
    EmptyStateView(HomeIcon icon, const QString& title, const QString& text, QWidget* parent = nullptr);

    QLabel* titleLabel() const { return m_title; }
    QLabel* textLabel() const { return m_text; }
    void setTexts(const QString& title, const QString& text);
    void setIcon(HomeIcon icon);
    // Draws icon and texts in the theme's error colour.
    void setErrorLook(bool error);
    void setIconColorRole(bool outline);

protected:
    void changeEvent(QEvent* event) override;

private:
    void refreshColors();

    HomeIcon m_icon;
    bool m_error = false;
    QLabel* m_iconLabel;
    QLabel* m_title;
    QLabel* m_text;
};

// A short message at the bottom of a window for a few seconds.
class SnackBar : public QLabel {
    Q_OBJECT
public:
    // Shows the text over the host's window; error: in the theme's error colour.
    static SnackBar* show(QWidget* host, const QString& text, bool error = false);
    // The snack bar currently shown over the host's window, if any.
    static SnackBar* current(const QWidget* host);

private:
    SnackBar(QWidget* window, const QString& text, bool error);
    void place();
    bool eventFilter(QObject* watched, QEvent* event) override;
};
