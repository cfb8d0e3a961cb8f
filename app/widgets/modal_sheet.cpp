/*
 * The sheet is a child widget stretched over the whole window; its own surface paints the dimming
 * and receives the clicks that fall outside the panel. present() calls place() to work out the
 * geometry, and the event filter calls it again when the window or the owner changes. Escape, an
 * outside click and the loss of the owner all lead to dismiss(), which emits its signal only if
 * end() had not run before. An ended sheet is queued for deletion, so it serves for one showing.
 */
#include "widgets/modal_sheet.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace {

// Space a centred dialog keeps free on its left and right.
constexpr int kDialogMargin = 24;

} // namespace

ModalSheet::ModalSheet(QWidget* context, const QString& name, Placement placement, int maxPanelWidth)
    : QWidget(context ? context->window() : nullptr)
    , m_panel(new QFrame(this))
    , m_placement(placement)
    , m_maxPanelWidth(maxPanelWidth)
{
    setObjectName(name);
    setFocusPolicy(Qt::StrongFocus);
    m_panel->setObjectName(name + QStringLiteral("_panel"));
    m_panel->setAttribute(Qt::WA_StyledBackground);
    // A sheet on the surface with its top edge drawn; a dialog a step
    // above it, so that it stands out from the dimmed page in the dark theme.
    const QString look = placement == Placement::Bottom
                             ? QStringLiteral("background-color: palette(base); border-top: 1px solid palette(mid);"
                                              " border-top-left-radius: 16px; border-top-right-radius: 16px;")
                             : QStringLiteral("background-color: palette(alternate-base); border-radius: 16px;");
    // The rule is tied to the panel's object name so that the background and border do not spread
    // to the widgets inside it; the name must therefore be set first.
    m_panel->setStyleSheet(QStringLiteral("#%1 { %2 }").arg(m_panel->objectName(), look));
    if (parentWidget())
        parentWidget()->installEventFilter(this);
}

void ModalSheet::setOwner(QWidget* owner, OwnerPlacement placement)
{
    // Without this, hiding or destroying the former owner would still dismiss the sheet.
    if (m_owner) {
        m_owner->removeEventFilter(this);
        disconnect(m_owner, nullptr, this, nullptr);
    }
    m_owner = owner;
    m_ownerPlacement = placement;
    if (!owner)
        return;
    owner->installEventFilter(this);
    connect(owner, &QObject::destroyed, this, [this](QObject* gone) {
        // The owner is half destroyed by now: none of its slots may hear the dismissal.
        disconnect(this, nullptr, gone, nullptr);
        dismiss();
    });
}

void ModalSheet::present()
{
    // Placed before it is shown, so that it does not first appear at an old size.
    place();
    raise();
    show();
    setFocus();
}

void ModalSheet::dismiss()
{
    if (end())
        emit dismissed();
}

bool ModalSheet::end()
{
    if (m_ended)
        return false;
    m_ended = true;
    hide();
    // Deferred, because this can run inside one of the sheet's own event handlers, and dismiss()
    // still emits a signal from the sheet afterwards.
    deleteLater();
    return true;
}

void ModalSheet::place()
{
    const QWidget* window = parentWidget();
    if (!window)
        return;
    setGeometry(window->rect());
    const bool bottom = m_placement == Placement::Bottom;
    // In a window 400 wide a dialog has room for 352, so one with a maximum of 480 becomes 352
    // wide and starts at x = 24.
    const int room = bottom ? window->width() : std::max(0, window->width() - 2 * kDialogMargin);
    int left = 0;
    int span = window->width();
    if (bottom && m_owner && m_owner->isVisible() && m_ownerPlacement == OwnerPlacement::UnderOwner) {
        left = m_owner->mapTo(window, QPoint(0, 0)).x();
        span = m_owner->width();
    }
    const int width = std::min({m_maxPanelWidth, room, std::max(span, 0)});
    // The height may depend on the width, as with wrapped text, so the width is settled first.
    const int height = m_panel->hasHeightForWidth() ? m_panel->heightForWidth(width) : m_panel->sizeHint().height();
    // Centred on the owner but kept inside the window: an owner at 300, 500 wide, with a panel 400
    // wide gives x = 350.
    const int x = std::clamp(left + (span - width) / 2, 0, std::max(0, window->width() - width));
    const int y = bottom ? window->height() - height : std::max(0, (window->height() - height) / 2);
    m_panel->setGeometry(x, y, width, height);
}

bool ModalSheet::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        place();
    } else if (watched == m_owner) {
        // A minimised window hides its views too; the sheet stays for when it comes back.
        if (event->type() == QEvent::Hide && !event->spontaneous())
            dismiss();
        else if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
            place();
    }
    return QWidget::eventFilter(watched, event);
}

bool ModalSheet::focusNextPrevChild(bool next)
{
    QList<QWidget*> controls;
    for (QWidget* child : findChildren<QWidget*>())
        if ((child->focusPolicy() & Qt::TabFocus) && child->isVisible() && child->isEnabled())
            controls.append(child);
    // True tells Qt that the key was dealt with; false would let the focus leave for the page
    // below.
    if (controls.isEmpty())
        return true;
    const qsizetype at = controls.indexOf(QApplication::focusWidget());
    const qsizetype count = controls.size();
    // Adding count - 1 steps back without going negative: from the first of three controls, (0 +
    // 2) % 3 gives the last. When no control has the focus, as just after present(), Tab starts at
    // the first and Backtab at the last.
    const qsizetype to = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : count - 1)) % count;
    controls.at(to)->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void ModalSheet::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ModalSheet::mousePressEvent(QMouseEvent* event)
{
    // Presses that the panel's children leave unhandled arrive here too, and must not dismiss the
    // sheet. The event stays accepted either way, so the page below does not get it.
    if (!m_panel->geometry().contains(event->position().toPoint()))
        dismiss();
}

void ModalSheet::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 100));
}
