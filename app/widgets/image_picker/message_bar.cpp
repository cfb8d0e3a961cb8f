/*
 * Shows a timed notice as a direct child of a top-level window. Posting retires the bar found by
 * object name, then builds, places and shows a new one and starts the timer that ends it. A filter
 * on the window places the bar again after each resize. The object name is the only record of the
 * current bar, so the lookup depends on it.
 */
#include "widgets/image_picker/message_bar.h"

#include "theme/app_theme.h"
#include "widgets/notice_placement.h"

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

namespace {

constexpr int kMargin = NoticePlacement::kMargin;
constexpr int kMaxWidth = 600;
const char* const kName = "message_bar";

} // namespace

MessageBar::MessageBar(QWidget* window, const QString& text, const QColor& background)
    : QFrame(window), m_text(new QLabel(text, this)), m_background(AppTheme::groundUnder(background, Qt::white))
{
    setObjectName(QString::fromLatin1(kName));
    setAccessibleName(text);
    // The selectors spell out the value of kName, so the two must change together.
    setStyleSheet(QStringLiteral("#message_bar { background-color: %1; border-radius: 8px; }"
                                 "#message_bar QLabel { color: white; background: transparent; }")
                      .arg(m_background.name()));
    m_text->setWordWrap(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->addWidget(m_text);
    window->installEventFilter(this);
}

MessageBar* MessageBar::post(QWidget* context, const QString& text, const QColor& background,
                             std::chrono::milliseconds duration)
{
    QWidget* window = context->window();
    if (MessageBar* previous = current(window)) {
        // deleteLater() leaves the old bar a child of the window for a while. Without its name it
        // can't be found by current() in place of the new one.
        previous->setObjectName(QString());
        previous->hide();
        previous->deleteLater();
    }
    auto* bar = new MessageBar(window, text, background);
    bar->place();
    bar->show();
    bar->raise();
    // Screen readers announce it as it appears.
    QAccessibleEvent announce(bar, QAccessible::Alert);
    QAccessible::updateAccessibility(&announce);
    // With the bar as context object, the callback is dropped if the bar is deleted first.
    QTimer::singleShot(duration, bar, [bar] {
        bar->hide();
        bar->deleteLater();
    });
    return bar;
}

MessageBar* MessageBar::current(const QWidget* context)
{
    if (!context)
        return nullptr;
    return context->window()->findChild<MessageBar*>(QString::fromLatin1(kName), Qt::FindDirectChildrenOnly);
}

QString MessageBar::text() const
{
    return m_text->text();
}

void MessageBar::place()
{
    const QWidget* window = parentWidget();
    const int width = qMin(kMaxWidth, window->width() - 2 * kMargin);
    // The width is fixed before adjustSize() because the height of wrapped text depends on it.
    setFixedWidth(qMax(120, width));
    adjustSize();
    const QRect wanted((window->width() - this->width()) / 2, window->height() - height() - kMargin, this->width(),
                       height());
    move(NoticePlacement::clearOfControls(window, wanted, this).topLeft());
}

bool MessageBar::eventFilter(QObject* watched, QEvent* event)
{
    // After the window's layout has moved its controls for the new size.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        QMetaObject::invokeMethod(this, &MessageBar::place, Qt::QueuedConnection);
    return QFrame::eventFilter(watched, event);
}
