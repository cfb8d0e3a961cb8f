/*
 * Shows one person's avatar by turning its options into a request to the shared AvatarPictures at
 * each paint. It holds no picture itself: the setters change the options and call update(), and
 * the repaint looks the picture up or starts its load. When pictureChanged carries this user's id
 * or an empty one, the widget repaints and picks up the result.
 */
#include "widgets/avatar/user_avatar.h"

#include "widgets/avatar/colorful_avatar.h"

#include <QPainter>

#include <cmath>

UserAvatar::UserAvatar(Options options, QWidget* parent) : QWidget(parent), m_options(std::move(options))
{
    setFixedSize(sizeHint());
    updateAccessibleName();
    // With the widget as context the connection ends when it is destroyed; the shared object lives
    // on.
    connect(&AvatarPictures::instance(), &AvatarPictures::pictureChanged, this, [this](const QString& userId) {
        if (userId.isEmpty() || userId == m_options.userId)
            update();
    });
}

QString UserAvatar::initial() const
{
    return ColorfulAvatar::initialOf(m_options.username);
}

void UserAvatar::updateAccessibleName()
{
    setAccessibleName(QStringLiteral("Avatar of ") + m_options.username);
}

void UserAvatar::setUser(const QString& userId, const QString& username)
{
    m_options.userId = userId;
    m_options.username = username;
    updateAccessibleName();
    update();
}

void UserAvatar::setCacheKey(std::optional<QString> cacheKey)
{
    if (cacheKey == m_options.cacheKey)
        return;
    m_options.cacheKey = std::move(cacheKey);
    update();
}

void UserAvatar::setRadius(double radius)
{
    m_options.radius = radius;
    setFixedSize(sizeHint());
    update();
}

void UserAvatar::setBorderColor(std::optional<QColor> color)
{
    m_options.borderColor = std::move(color);
    update();
}

QSize UserAvatar::sizeHint() const
{
    const int side = int(std::ceil(2 * m_options.radius));
    return {side, side};
}

QRectF UserAvatar::pictureBounds() const
{
    const QRectF bounds(rect());
    if (!m_options.showBorder)
        return bounds;
    const double width = m_options.borderWidth;
    // A width of 40 with a border of 2 leaves the picture 36, inset by 2 on each side.
    return bounds.adjusted(width, width, -width, -width);
}

AvatarPictures::Request UserAvatar::request() const
{
    // The rounded diameter is part of the entry's key, so a radius change that alters it needs a
    // load of its own. No refresh mark and an empty one make the same request.
    return {m_options.userId, int(std::lround(2 * m_options.radius)), m_options.cacheKey.value_or(QString()),
            m_options.enableCaching};
}

bool UserAvatar::isShowingPicture() const
{
    return loadState() == AvatarPictures::State::Picture;
}

QString UserAvatar::shownAvatarUrl() const
{
    return AvatarPictures::instance().sourceOf(request());
}

AvatarPictures::State UserAvatar::loadState() const
{
    return AvatarPictures::instance().state(request());
}

void UserAvatar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    AvatarPictures::instance().paintFor(painter, pictureBounds(), request(), m_options.username, m_options.place);
    if (!m_options.showBorder)
        return;
    const double width = m_options.borderWidth;
    const QRectF bounds(rect());
    painter.setPen(QPen(m_options.borderColor.value_or(QColor(Qt::white)), width));
    painter.setBrush(Qt::NoBrush);
    // The pen is centred on its path, so insetting by half its width keeps the ring inside the
    // widget.
    painter.drawEllipse(bounds.adjusted(width / 2, width / 2, -width / 2, -width / 2));
}
