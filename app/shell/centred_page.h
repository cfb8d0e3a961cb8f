#pragma once

#include <QString>

class QLabel;
class QWidget;

// The pages the start shows in place of the window's content (why it could
// not start, what it waits for): one column of readable width, centred.
namespace centred_page {

// The column, a child of `page`; its widgets go into a layout of its own.
QWidget* makeColumn(QWidget* page);
// Centres the column in the page, which gets its margins.
void placeColumn(QWidget* page, QWidget* column);
// Text of the column, wrapped and centred; never read as markup (it may
// come from another program).
QLabel* makeText(const QString& text, QWidget* column);
// The page's title, larger and bold.
QLabel* makeHeading(const QString& text, QWidget* column);

} // namespace centred_page
