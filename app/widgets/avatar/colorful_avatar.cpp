/*
 * Draws a coloured circle with a person's first letter, for use where there is no picture. The id
 * is hashed to pick a colour pair from a fixed palette, so the colours need no storage. The static
 * paint() does the drawing both for this widget's paintEvent() and for AvatarPictures; the widget
 * itself keeps just the letter, the id and the radius.
 */
#include "widgets/avatar/colorful_avatar.h"

#include <QFont>
#include <QPainter>
#include <QTextBoundaryFinder>

#include <array>
#include <cmath>

namespace {

struct PaletteEntry {
    QRgb background;
    QRgb text;
};

// The order matters: the index is the hash modulo 25, so adding, removing or moving a pair gives
// existing users other colours.
constexpr std::array<PaletteEntry, 25> kPalette{{
    {0xFFE8D5C0, 0xFF8B6914}, {0xFFD4C5E8, 0xFF6B46C1}, {0xFFFFF4C7, 0xFFB45309}, {0xFFBBF7D0, 0xFF065F46},
    {0xFFDDD6FE, 0xFF5B21B6}, {0xFFFDE68A, 0xFF92400E}, {0xFFFECDD3, 0xFF9F1239}, {0xFFBFDBFE, 0xFF1E40AF},
    {0xFFE0E7FF, 0xFF3730A3}, {0xFFD1FAE5, 0xFF047857}, {0xFFFEF3C7, 0xFFB45309}, {0xFFE0F2FE, 0xFF0369A1},
    {0xFFF3E8FF, 0xFF7C2D12}, {0xFFECFDF5, 0xFF14532D}, {0xFFFEF7CD, 0xFF365314}, {0xFFF1F5F9, 0xFF334155},
    {0xFFFFE4E6, 0xFFBE185D}, {0xFFEDE9FE, 0xFF7C3AED}, {0xFFDCFCE7, 0xFF166534}, {0xFFFEF9C3, 0xFF854D0E},
    {0xFFE7E5E4, 0xFF57534E}, {0xFFDCFDF7, 0xFF115E59}, {0xFFFDF4FF, 0xFFA21CAF}, {0xFFF0F9FF, 0xFF0E7490},
    {0xFFFEFCE8, 0xFF9A3412},
}};

// Controls, format characters (direction marks and overrides) and spaces
// never make a letter.
bool invisible(QStringView cluster)
{
    for (const QChar c : cluster) {
        const auto category = c.category();
        if (category != QChar::Other_Control && category != QChar::Other_Format && !c.isSpace())
            return false;
    }
    return true;
}

} // namespace

ColorfulAvatar::ColorfulAvatar(QString initial, QString userId, double radius, QWidget* parent)
    : QWidget(parent), m_initial(std::move(initial)), m_userId(std::move(userId)), m_radius(radius)
{
    setFixedSize(sizeHint());
    setAccessibleName(QStringLiteral("Avatar ") + m_initial);
}

// Unsigned overflow wraps and is part of the mix. The id "a" gives 170824770, and 170824770 % 25 =
// 20 picks palette entry 20. An empty id gives 1.
quint32 ColorfulAvatar::hashOf(const QString& userId)
{
    quint32 h = 0;
    for (const QChar c : userId) {
        h += c.unicode();
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    h &= 0x3FFFFFFF;
    return h == 0 ? 1 : h;
}

AvatarColorScheme ColorfulAvatar::_getColorScheme(const QString& userId)
{
    const PaletteEntry& entry = kPalette.at(hashOf(userId) % kPalette.size());
    return {QColor::fromRgba(entry.background), QColor::fromRgba(entry.text)};
}

QString ColorfulAvatar::initialOf(const QString& username)
{
    // Only the start matters; a huge name costs no more than a short one.
    const QString head = username.left(64);
    // Grapheme boundaries keep a letter together with its combining marks. " ana" skips the space
    // and gives "A"; an empty or wholly invisible name runs out of the loop and gives "?".
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, head);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end > 0; end = finder.toNextBoundary()) {
        const QStringView cluster = QStringView(head).mid(start, end - start);
        if (!invisible(cluster))
            return cluster.toString().toUpper();
        start = end;
    }
    return QStringLiteral("?");
}

void ColorfulAvatar::paint(QPainter& painter, const QRectF& bounds, const QString& initial, const QString& userId)
{
    const AvatarColorScheme colors = _getColorScheme(userId);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.background);
    painter.drawEllipse(bounds);
    QFont font = painter.font();
    // Three tenths of the height: 40 gives 12 pixels. The minimum of 1 is there because Qt does
    // not accept a pixel size of 0.
    font.setPixelSize(std::max(1, int(std::lround(bounds.height() / 2 * 0.6))));
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(colors.text);
    painter.setLayoutDirection(Qt::LeftToRight);
    painter.drawText(bounds, Qt::AlignCenter | Qt::TextSingleLine, initial);
    painter.restore();
}

void ColorfulAvatar::setUser(QString initial, QString userId)
{
    m_initial = std::move(initial);
    m_userId = std::move(userId);
    setAccessibleName(QStringLiteral("Avatar ") + m_initial);
    update();
}

QSize ColorfulAvatar::sizeHint() const
{
    // Rounded up so that the full circle fits: radius 20.3 gives 40.6, so 41.
    const int side = int(std::ceil(2 * m_radius));
    return {side, side};
}

void ColorfulAvatar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paint(painter, QRectF(rect()), m_initial, m_userId);
}
