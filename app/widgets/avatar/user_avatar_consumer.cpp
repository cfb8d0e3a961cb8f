#include "widgets/avatar/user_avatar_consumer.h"

#include "widgets/avatar/colorful_avatar.h"

#include <QPainter>

#include <cmath>

UserAvatarConsumer::UserAvatarConsumer(Options options, QWidget* parent)
    : QWidget(parent), m_options(std::move(options))
{
    setFixedSize(sizeHint());
    setAccessibleName(QStringLiteral("Avatar of ") + m_options.username);
}

QString UserAvatarConsumer::initial() const
{
    return ColorfulAvatar::initialOf(m_options.username);
}

void UserAvatarConsumer::setUser(const QString& userId, const QString& username)
{
    m_options.userId = userId;
    m_options.username = username;
    setAccessibleName(QStringLiteral("Avatar of ") + username);
    update();
}

QSize UserAvatarConsumer::sizeHint() const
{
    const int side = int(std::ceil(2 * m_options.radius));
    return {side, side};
}

void UserAvatarConsumer::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    if (!m_options.showBorder) {
        ColorfulAvatar::paint(painter, bounds, initial(), m_options.userId);
        return;
    }
    const double width = m_options.borderWidth;
    ColorfulAvatar::paint(painter, bounds.adjusted(width, width, -width, -width), initial(), m_options.userId);
    QPen pen(m_options.borderColor.value_or(QColor(Qt::white)), width);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(bounds.adjusted(width / 2, width / 2, -width / 2, -width / 2));
}

void UserAvatarConsumer::setBorderColor(std::optional<QColor> color)
{
    m_options.borderColor = std::move(color);
    update();
}
