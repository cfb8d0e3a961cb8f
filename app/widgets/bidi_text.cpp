/*
 * Wraps and paints text in a given base direction, with an optional line limit and ellipsis.
 * linesForWidth() does the wrapping for both heightForWidth() and paintEvent(), so the measured
 * height matches the painted lines. Each line is painted on its own, one line spacing below the
 * last.
 */
#include "widgets/bidi_text.h"

#include "utils/bidi_text_handler.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

#include <algorithm>

BidiText::BidiText(QString text, BidiTextStyle style, Qt::LayoutDirection direction, BidiTextOptions options,
                   QWidget* parent)
    : QWidget(parent)
    , m_text(std::move(text))
    , m_style(std::move(style))
    , m_direction(direction)
    , m_options(options)
{
    setLayoutDirection(direction);
    setFont(m_style.font);
    setAccessibleName(m_text);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Layouts then ask heightForWidth(), so wrapped text gets the height it needs; empty text is
    // fixed at its zero size hint.
    policy.setHeightForWidth(true);
    if (m_text.isEmpty())
        policy = QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setSizePolicy(policy);
}

QFont BidiText::textFont() const
{
    return font();
}

QStringList BidiText::linesForWidth(int width) const
{
    if (m_text.isEmpty())
        return {};
    QString text = m_text;
    // QTextLayout breaks at the line separator, not at a newline. One character replaces one, so
    // positions in the layout still index the text.
    text.replace(u'\n', QChar::LineSeparator);
    QTextLayout layout(text, textFont());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(m_direction);
    layout.setTextOption(option);

    const int limit = m_options.maxLines.value_or(0);
    QStringList lines;
    int lastStart = 0;
    bool cut = false;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max(width, 1));
        // One line beyond the limit is created just to learn that text is left over; a limit of 0
        // means none.
        if (limit > 0 && lines.size() == limit) {
            cut = true;
            break;
        }
        lastStart = line.textStart();
        lines.append(text.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();

    if (cut && m_options.overflow == TextOverflow::Ellipsis) {
        // Elides everything from the start of the last kept line, since that line alone was
        // already wrapped to fit.
        QString rest = text.mid(lastStart);
        rest.replace(QChar::LineSeparator, u' ');
        lines.last() = QFontMetrics(textFont()).elidedText(rest, Qt::ElideRight, std::max(width, 1));
    }
    // A line's length includes the separator that ended it, which must not be drawn.
    for (QString& line : lines) {
        while (line.endsWith(QChar::LineSeparator))
            line.chop(1);
    }
    return lines;
}

int BidiText::heightForWidth(int width) const
{
    return int(linesForWidth(width).size()) * QFontMetrics(textFont()).lineSpacing();
}

QSize BidiText::sizeHint() const
{
    if (m_text.isEmpty())
        return {0, 0};
    const QFontMetrics metrics(textFont());
    int widest = 0;
    // Paragraphs are measured unwrapped, so the hint is as wide as the longest one, plus a spare
    // pixel.
    for (const QString& paragraph : m_text.split(u'\n'))
        widest = std::max(widest, metrics.horizontalAdvance(paragraph));
    return {widest + 1, heightForWidth(widest + 1)};
}

QSize BidiText::minimumSizeHint() const
{
    if (m_text.isEmpty())
        return {0, 0};
    return {0, QFontMetrics(textFont()).lineSpacing()};
}

void BidiText::paintEvent(QPaintEvent*)
{
    if (m_text.isEmpty())
        return;
    QPainter painter(this);
    painter.setLayoutDirection(m_direction);
    painter.setFont(textFont());
    painter.setPen(m_style.color.isValid() ? m_style.color : palette().color(QPalette::WindowText));
    const Qt::Alignment requested = m_options.textAlign.value_or(Qt::AlignLeading);
    // Mirrors left and right for right-to-left text and marks the result absolute, so drawText
    // does not mirror it again.
    const Qt::Alignment alignment = QStyle::visualAlignment(m_direction, requested & Qt::AlignHorizontal_Mask);
    const int lineHeight = QFontMetrics(textFont()).lineSpacing();
    int y = 0;
    const QStringList lines = linesForWidth(width());
    for (const QString& line : lines) {
        painter.drawText(QRect(0, y, width(), lineHeight), int(alignment | Qt::AlignVCenter | Qt::TextSingleLine),
                         line);
        y += lineHeight;
    }
}

// The direction comes from the text itself. The widget has no parent yet, so the caller owns it.
std::unique_ptr<BidiText> BidiText::forText(const QString& text, const BidiTextStyle& style,
                                            const BidiTextOptions& options)
{
    return std::make_unique<BidiText>(text, style, BidiTextHandler::getTextDirection(text), options);
}
