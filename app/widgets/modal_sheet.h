#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QFrame;

// A panel over the dimmed window: a sheet at the window's foot or a dialog
// in its middle. A click on the dimmed area or Escape dismisses it, and it
// follows the window's size. An owner ties it to a view: the panel goes
// when its owner is hidden or destroyed, so it never stays over a screen
// that took the owner's place.
class ModalSheet : public QWidget {
    Q_OBJECT

public:
    enum class Placement { Bottom, Centre };

    // Covers the context's window. The panel is named name + "_panel".
    ModalSheet(QWidget* context, const QString& name, Placement placement, int maxPanelWidth);

    QFrame* panel() const { return m_panel; }
    // How a Bottom sheet is placed once it has an owner.
    enum class OwnerPlacement { UnderOwner, AcrossWindow };
    // The sheet goes with its owner; a Bottom sheet sits centred under it
    // unless told to span the window (an owner narrower than the sheet).
    void setOwner(QWidget* owner, OwnerPlacement placement = OwnerPlacement::UnderOwner);
    QWidget* owner() const { return m_owner; }
    // Placed, raised, shown and given the keyboard.
    void present();
    bool hasEnded() const { return m_ended; }

public slots:
    void dismiss();

signals:
    void dismissed();

protected:
    // Hides the sheet and lets it go; false when it had already ended.
    bool end();
    // Sets the panel's size and place; called again when the window or the
    // owner changes.
    void place();

    bool eventFilter(QObject* watched, QEvent* event) override;
    // Tab and Backtab go round the sheet's own controls, never to the page under it.
    bool focusNextPrevChild(bool next) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QFrame* m_panel;
    Placement m_placement;
    int m_maxPanelWidth;
    QPointer<QWidget> m_owner;
    OwnerPlacement m_ownerPlacement = OwnerPlacement::UnderOwner;
    bool m_ended = false;
};
