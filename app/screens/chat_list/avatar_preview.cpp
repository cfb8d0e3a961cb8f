/*
 * Covers the whole window with a veil and paints one user's avatar as a circle in its middle.
 * show() makes the widget a child of the context's window, raises it and gives it focus so that
 * keys reach it. An event filter on the window keeps the cover at full size, and changes to the
 * picture or its refresh mark repaint it.
 */
#include "screens/chat_list/avatar_preview.h"

#include "services/avatars/avatar_refresh_notifier.h"
#include "widgets/avatar/avatar_pictures.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

AvatarPreview* AvatarPreview::show(QWidget* context, const QString& userId, const QString& username)
{
    // WA_DeleteOnClose frees the preview when a click or key closes it, so callers must not use
    // the returned pointer after that.
    auto* preview = new AvatarPreview(context->window(), userId, username);
    // Qualified because the static show() of this class hides QWidget's.
    preview->QWidget::show();
    preview->raise();
    preview->setFocus();
    return preview;
}

AvatarPreview::AvatarPreview(QWidget* window, QString userId, QString username)
    : QWidget(window), m_userId(std::move(userId)), m_username(std::move(username))
{
    setObjectName(QStringLiteral("avatar_preview"));
    setAccessibleName(QStringLiteral("Avatar of ") + m_username);
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(window->rect());
    window->installEventFilter(this);
    connect(&AvatarPictures::instance(), &AvatarPictures::pictureChanged, this, [this](const QString& id) {
        // An empty id repaints too, as a change not tied to one user.
        if (id.isEmpty() || id == m_userId)
            update();
    });
    connect(&avatarRefreshProvider(), &AvatarRefreshNotifier::changed, this, [this](const QString& id) {
        if (id == m_userId)
            update();
    });
}

void AvatarPreview::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 200));
    // Two thirds of the shortest side, capped at 480: a 900 by 600 window gives 320, one 300 wide
    // gives 200.
    const int side = std::min({width(), height(), 480}) * 2 / 3;
    const QRectF circle((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    const AvatarPictures::Request picture{m_userId, side, avatarRefreshProvider().mark(m_userId).value_or(QString()),
                                          true};
    AvatarPictures::instance().paintFor(painter, circle, picture, m_username, QStringLiteral("avatar_preview"));
}

void AvatarPreview::mouseReleaseEvent(QMouseEvent*)
{
    close();
}

void AvatarPreview::keyPressEvent(QKeyEvent*)
{
    close();
}

bool AvatarPreview::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}
