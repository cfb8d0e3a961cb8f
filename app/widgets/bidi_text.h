#pragma once

#include "utils/bidi_text_handler.h"

#include <QStringList>
#include <QWidget>

// A text that is only shown, in one direction, with an optional line limit
// and ellipsis. An empty text takes no space.
class BidiText final : public QWidget {
    Q_OBJECT
public:
    BidiText(QString text, BidiTextStyle style, Qt::LayoutDirection direction, BidiTextOptions options,
             QWidget* parent = nullptr);

    QString text() const { return m_text; }
    Qt::LayoutDirection textDirection() const { return m_direction; }
    const BidiTextOptions& options() const { return m_options; }
    // The text as it is drawn at a width: one entry per line, the last one
    // elided when the line limit cut the text and the overflow is Ellipsis.
    QStringList linesForWidth(int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont textFont() const;

    QString m_text;
    BidiTextStyle m_style;
    Qt::LayoutDirection m_direction;
    BidiTextOptions m_options;
};
