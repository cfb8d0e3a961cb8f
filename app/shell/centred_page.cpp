/*
 * Builds pages with one centred column. makeColumn() comes first, the texts are then made as its
 * children, and placeColumn() last sets the page's layout.
 */
#include "shell/centred_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace centred_page {

namespace {

constexpr int kMaxTextWidth = 520;

} // namespace

QWidget* makeColumn(QWidget* page)
{
    auto* column = new QWidget(page);
    column->setMaximumWidth(kMaxTextWidth);
    // Maximum keeps the column at the height of its content; the spare height goes to the
    // stretches above and below.
    column->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    return column;
}

void placeColumn(QWidget* page, QWidget* column)
{
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->addStretch(1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    // With 100 against 1 and 1 the column gets nearly all the width until its maximum stops it: a
    // page 800 wide leaves 736 inside the margins, the column takes 520 and each side about 108.
    row->addWidget(column, 100);
    row->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(1);
}

QLabel* makeText(const QString& text, QWidget* column)
{
    auto* label = new QLabel(text, column);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QLabel* makeHeading(const QString& text, QWidget* column)
{
    QLabel* heading = makeText(text, column);
    QFont font = heading->font();
    // A 10 point font becomes 15 points.
    font.setPointSizeF(font.pointSizeF() * 1.5);
    font.setBold(true);
    heading->setFont(font);
    return heading;
}

} // namespace centred_page
