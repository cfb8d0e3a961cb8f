/*
 * Shows one notice at a time over the foot of its parent, a new notice taking the place of the one
 * before. showNotice() fills the label, places it and starts the timer; the timer and the action
 * button both end in hideCurrent(). Each step that shows, moves or hides the bar also recomputes
 * the room the message list leaves at its foot. The parent must not be null: the bar takes its
 * size from it and filters its events to follow a resize.
 */
#include "screens/chat/chat_snack_bar.h"
#include "theme/app_theme.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/notice_placement.h"

#include <QEvent>
#include <QToolButton>

#include <algorithm>
#include <utility>

namespace {
constexpr int kMargin = NoticePlacement::kMargin;
constexpr int kActionGap = 8;

// The white text reads on each at 4.5:1.
QString backgroundOf(SnackNotice::Tone tone)
{
    switch (tone) {
    case SnackNotice::Tone::Success:
        return AppTheme::groundUnder(kSuccessGreen, Qt::white).name();
    case SnackNotice::Tone::Error:
        return AppTheme::groundUnder(kErrorRed, Qt::white).name();
    case SnackNotice::Tone::Plain:
        break;
    }
    return QStringLiteral("#323232");
}
} // namespace

ChatSnackBar::ChatSnackBar(QWidget* parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("chatSnackBar"));
    setAccessibleName(tr("Notice"));
    setWordWrap(true);
    setMargin(12);
    m_actionButton = new QToolButton(this);
    m_actionButton->setObjectName(QStringLiteral("chatSnackBarAction"));
    m_actionButton->setAutoRaise(true);
    m_actionButton->setCursor(Qt::PointingHandCursor);
    m_actionButton->setStyleSheet(QStringLiteral(
        "QToolButton { color: #FFFFFF; background: transparent; border: none; font-weight: bold; padding: 4px 8px; }"
        "QToolButton:hover, QToolButton:focus { background: rgba(255, 255, 255, 40); border-radius: 4px; }"));
    m_actionButton->hide();
    connect(m_actionButton, &QToolButton::clicked, this, &ChatSnackBar::runAction);
    hide();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ChatSnackBar::hideCurrent);
    parent->installEventFilter(this);
}

void ChatSnackBar::showNotice(const SnackNotice& notice)
{
    setText(notice.text);
    setStyleSheet(QStringLiteral("QLabel#chatSnackBar { background: %1; color: #FFFFFF; border-radius: 6px; }")
                      .arg(backgroundOf(notice.tone)));
    m_action = notice.action;
    // The button needs both a label and something to run; with one of them missing it stays
    // hidden.
    const bool hasAction = !notice.actionText.isEmpty() && notice.action;
    m_actionButton->setText(notice.actionText);
    m_actionButton->setAccessibleName(notice.actionText);
    m_actionButton->setVisible(hasAction);
    // Keeps the wrapped text clear of the button: one 60 pixels wide reserves 68. It must be set
    // before place(), whose height for the width depends on it.
    setContentsMargins(0, 0, hasAction ? m_actionButton->sizeHint().width() + kActionGap : 0, 0);
    place();
    show();
    raise();
    // place() has asked for this already, but the bar could still be hidden then, which gives no
    // room. Now that it shows, the real room is set.
    keepListClear();
    // Starting a running timer restarts it, so a new notice gets its full time.
    m_timer.start(notice.durationMs);
}

void ChatSnackBar::showMessage(const QString& text, int durationMs, bool isError)
{
    showNotice({text, isError ? SnackNotice::Tone::Error : SnackNotice::Tone::Plain, durationMs, {}, {}});
}

void ChatSnackBar::keepClearOf(MessageItemView* list)
{
    m_list = list;
    keepListClear();
}

void ChatSnackBar::keepListClear()
{
    if (!m_list)
        return;
    int room = 0;
    // With the list's foot at 600 and the bar's top at 540 in the parent, the room is 60 plus
    // kMargin. A hidden bar, or a list in another window, gives 0.
    if (isVisible() && m_list->isVisible() && m_list->window() == window()) {
        const int listFoot = m_list->mapTo(parentWidget(), QPoint(0, m_list->height())).y();
        room = std::max(0, listFoot - geometry().top() + kMargin);
    }
    m_list->setFootRoom(room);
}

// The bar is hidden before keepListClear(), which therefore takes the list's extra room away.
void ChatSnackBar::hideCurrent()
{
    m_timer.stop();
    hide();
    keepListClear();
    setText(QString());
    m_action = nullptr;
    m_actionButton->hide();
}

void ChatSnackBar::runAction()
{
    // Taken out first because hideCurrent() clears m_action. It runs last, so an action that shows
    // a notice of its own doesn't have it hidden again.
    const std::function<void()> action = std::exchange(m_action, nullptr);
    hideCurrent();
    if (action)
        action();
}

bool ChatSnackBar::eventFilter(QObject* watched, QEvent* event)
{
    // After the page's layout has moved its controls for the new size.
    if (watched == parent() && event->type() == QEvent::Resize && isVisible())
        QMetaObject::invokeMethod(this, &ChatSnackBar::place, Qt::QueuedConnection);
    return QLabel::eventFilter(watched, event);
}

void ChatSnackBar::place()
{
    const QWidget* host = parentWidget();
    // Never below 100, even when the parent is narrower than that with its margins.
    const int width = qMax(100, host->width() - 2 * kMargin);
    const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    // At the foot, above the composer and any other control there.
    const QRect wanted(kMargin, host->height() - kMargin - height, width, height);
    setGeometry(NoticePlacement::clearOfControls(host, wanted, this));
    keepListClear();
    // isVisibleTo() asks whether the button would show along with the bar. isVisible() would be
    // false while showNotice() places a bar that is still hidden.
    if (m_actionButton->isVisibleTo(this)) {
        const QSize button = m_actionButton->sizeHint();
        m_actionButton->setGeometry(width - button.width() - kActionGap, (height - button.height()) / 2,
                                    button.width(), button.height());
    }
}
