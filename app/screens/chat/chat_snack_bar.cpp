#include "screens/chat/chat_snack_bar.h"

#include <QEvent>

namespace {
constexpr int kMargin = 16;
constexpr int kBottomOffset = 80; // above the composer
}

ChatSnackBar::ChatSnackBar(QWidget* parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("chatSnackBar"));
    setAccessibleName(tr("Notice"));
    setWordWrap(true);
    setMargin(12);
    hide();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ChatSnackBar::hideCurrent);
    parent->installEventFilter(this);
}

void ChatSnackBar::showMessage(const QString& text, int durationMs, bool isError)
{
    setText(text);
    setStyleSheet(QStringLiteral("QLabel#chatSnackBar { background: %1; color: #FFFFFF; border-radius: 6px; }")
                      .arg(isError ? QStringLiteral("#F44336") : QStringLiteral("#323232")));
    place();
    show();
    raise();
    m_timer.start(durationMs);
}

void ChatSnackBar::hideCurrent()
{
    m_timer.stop();
    hide();
    setText(QString());
}

bool ChatSnackBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parent() && event->type() == QEvent::Resize && isVisible())
        place();
    return QLabel::eventFilter(watched, event);
}

void ChatSnackBar::place()
{
    const QWidget* host = parentWidget();
    const int width = qMax(100, host->width() - 2 * kMargin);
    const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    setGeometry(kMargin, host->height() - kBottomOffset - height, width, height);
}
