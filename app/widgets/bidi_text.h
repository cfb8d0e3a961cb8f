#pragma once

#include <QColor>
#include <QFont>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

// How text that does not fit its lines ends.
enum class TextOverflow { Clip, Ellipsis };

struct BidiTextStyle {
    QFont font;
    QColor color; // invalid: the palette's text colour
};

struct BidiTextOptions {
    std::optional<int> maxLines{};
    TextOverflow overflow = TextOverflow::Clip;
    std::optional<Qt::Alignment> textAlign{}; // none: the start of the text's direction
};

// A text that is only shown, in one direction, with an optional line limit
// and ellipsis. An empty text takes no space.
class BidiText final : public QWidget {
    Q_OBJECT
public:
    BidiText(QString text, BidiTextStyle style, Qt::LayoutDirection direction, BidiTextOptions options,
             QWidget* parent = nullptr);

    // A view of the text in the style whose direction follows the one rule
    // of BidiTextHandler; an empty text gives a view of no size.
    static std::unique_ptr<BidiText> forText(const QString& text, const BidiTextStyle& style,
                                             const BidiTextOptions& options = {});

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
