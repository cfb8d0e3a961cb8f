/*
 * Holds the found users for the list view and paints them as fixed-height rows. The model swaps
 * its whole list at once and offers raw values through its own roles; the delegate reads those
 * roles, makes the names safe to display and lays out avatar, two lines of text and badge from the
 * row's rectangle.
 */
#include "screens/new_chat/user_search_list.h"

#include "screens/chat_list/chat_list_tile.h"
#include "screens/home/home_widgets.h"
#include "theme/app_theme.h"
#include "utils/bidi_text_handler.h"
#include "services/avatars/avatar_refresh_notifier.h"
#include "widgets/avatar/avatar_pictures.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextOption>

namespace {

constexpr int kAvatarSide = 44;

// Shortens the text to the area's width and draws it on one line. The detected direction governs
// the reading order, while AlignAbsolute stops Qt from mirroring AlignLeft to the right edge for
// right-to-left names.
void drawElided(QPainter& painter, const QRect& area, const QString& text, const QFont& font, const QColor& color)
{
    const Qt::LayoutDirection direction = BidiTextHandler::getTextDirection(text);
    // Names line up with the avatar whatever their direction.
    QTextOption option(Qt::AlignVCenter | Qt::AlignAbsolute | Qt::AlignLeft);
    option.setTextDirection(direction);
    option.setWrapMode(QTextOption::NoWrap);
    painter.save();
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QRectF(area), QFontMetrics(font).elidedText(text, Qt::ElideRight, area.width()), option);
    painter.restore();
}

} // namespace

// An equal list causes no reset, so the view keeps its scroll position and does not repaint.
// Otherwise the swap must stay between beginResetModel and endResetModel, as the view's indexes
// are invalid from then on.
void UserSearchModel::setResults(QList<UserSearchResult> results)
{
    if (results == m_results)
        return;
    beginResetModel();
    m_results = std::move(results);
    endResetModel();
}

// Rows have no children, so a valid parent has a count of zero, as Qt expects of a flat list.
int UserSearchModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_results.size());
}

QVariant UserSearchModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_results.size()))
        return {};
    const UserSearchResult& result = m_results.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        // Screen readers get the full row as one text, such as "Ann, @ann, Offline". The custom
        // roles below return the stored strings unchanged, so whoever draws them has to apply
        // displaySafeText.
        return displaySafeText(result.name) + QStringLiteral(", @") + displaySafeText(result.username) +
               QStringLiteral(", Offline");
    case IdRole: return result.id;
    case NameRole: return result.name;
    case UsernameRole: return result.username;
    default: return {};
    }
}

void UserSearchDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const AppColorScheme& colors = colorsOf(option.widget);
    const QRect row = option.rect;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setLayoutDirection(Qt::LeftToRight);
    // The user name's grey reads on the row as drawn, washed or not.
    QColor ground = colors.background;
    if (option.state.testFlag(QStyle::State_MouseOver) || option.state.testFlag(QStyle::State_HasFocus)) {
        QColor wash = colors.primary;
        wash.setAlphaF(0.05);
        painter->setPen(Qt::NoPen);
        painter->setBrush(wash);
        painter->drawRoundedRect(QRectF(row).adjusted(6, 2, -6, -2), 10, 10);
        ground = AppTheme::washedOver(wash, ground);
    }
    const QString id = index.data(UserSearchModel::IdRole).toString();
    const QString username = index.data(UserSearchModel::UsernameRole).toString();
    // Centred in the row: at height 68 the 44 pixel avatar starts 12 below the top.
    const QRect avatar(row.left() + 16, row.top() + (row.height() - kAvatarSide) / 2, kAvatarSide, kAvatarSide);
    const AvatarPictures::Request picture{id, kAvatarSide, avatarRefreshProvider().mark(id).value_or(QString()), true};
    AvatarPictures::instance().paintFor(*painter, QRectF(avatar), picture, username, QStringLiteral("user_search"));

    QFont badgeFont = option.font;
    badgeFont.setPixelSize(11);
    badgeFont.setWeight(QFont::DemiBold);
    const QString badge = QStringLiteral("Offline");
    const int badgeWidth = QFontMetrics(badgeFont).horizontalAdvance(badge) + 16;
    const QRectF pill(row.right() - 16 - badgeWidth, row.top() + (row.height() - 22) / 2.0, badgeWidth, 22);
    painter->setPen(Qt::NoPen);
    painter->setBrush(colors.surfaceContainerHighest);
    painter->drawRoundedRect(pill, 11, 11);
    painter->setFont(badgeFont);
    painter->setPen(AppTheme::secondaryTextOn(colors, colors.surfaceContainerHighest));
    painter->drawText(pill, Qt::AlignCenter, badge);

    // QRect::right() is the last pixel inside, so in a row starting at 0 the avatar spans 16 to 59
    // and the text begins at 74. The text stops 12 before the badge, and max() keeps the width
    // from going negative in a narrow row.
    const int left = avatar.right() + 15;
    const int width = std::max(0, int(pill.left()) - 12 - left);
    QFont nameFont = option.font;
    nameFont.setPixelSize(15);
    nameFont.setWeight(QFont::DemiBold);
    QFont userFont = option.font;
    userFont.setPixelSize(13);
    drawElided(*painter, QRect(left, row.top() + 12, width, 22),
               displaySafeText(index.data(UserSearchModel::NameRole).toString()), nameFont, colors.onSurface);
    drawElided(*painter, QRect(left, row.top() + 35, width, 20), QStringLiteral("@") + displaySafeText(username),
               userFont, AppTheme::secondaryTextOn(colors, ground));
    painter->restore();
}

// Takes the offered width, or 320 when the option has none yet. The constant height is what the
// view's uniform item sizes rely on.
QSize UserSearchDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    return {option.rect.width() > 0 ? option.rect.width() : 320, kHeight};
}
