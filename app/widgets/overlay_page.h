#pragma once

#include <QWidget>

// A full-window page over the current window: it covers the window's
// contents, follows its size, and closes on Escape or close().
class OverlayPage : public QWidget {
    Q_OBJECT

public:
    explicit OverlayPage(QWidget* context);

    // Shows the page over the window of the context; the page owns itself
    // from then on and goes when closed.
    static void present(OverlayPage* page);

signals:
    void closed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};
