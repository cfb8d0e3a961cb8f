/*
 * Sizes a plain-text editor to its content and turns it to the direction of its text. A change of
 * the document runs _onTextChanged, which sets or clears the detected direction and, on a switch,
 * has applyDirection turn both the widget and the document. A change of the laid-out size, a
 * resize, or a new font or style runs fitHeight, which fixes the height between the least and the
 * most lines. The document may belong to someone else and outlive the field.
 */
#include "widgets/bidi_text_field.h"

#include "utils/bidi_text_handler.h"

#include <QAbstractTextDocumentLayout>
#include <QtMath>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPlainTextDocumentLayout>
#include <QTextDocument>
#include <QTextOption>

#include <algorithm>

BidiTextField::BidiTextField(QTextDocument* controller, BidiTextFieldOptions options, QWidget* parent)
    : QPlainTextEdit(parent)
    , m_options(std::move(options))
{
    // At least one line, and a maximum no smaller than the minimum, because std::clamp in
    // fitHeight needs ordered bounds: a request for 3 to 1 lines becomes 3 to 3.
    m_options.minLines = std::max(1, m_options.minLines);
    m_options.maxLines = std::max(m_options.minLines, m_options.maxLines);
    if (controller) {
        // QPlainTextEdit accepts a document with this kind of layout alone, so another layout is
        // replaced before setDocument.
        if (!qobject_cast<QPlainTextDocumentLayout*>(controller->documentLayout()))
            controller->setDocumentLayout(new QPlainTextDocumentLayout(controller));
        setDocument(controller); // not its parent: the creator keeps it
    }
    m_controller = document();

    if (m_options.style)
        setFont(*m_options.style);
    setPlaceholderText(m_options.hintText);
    setAccessibleName(m_options.hintText.isEmpty() ? tr("Text input") : m_options.hintText);
    if (!m_options.border)
        setFrameShape(QFrame::NoFrame);
    setEnabled(m_options.enabled);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setTabChangesFocus(true);
    Qt::InputMethodHints hints = Qt::ImhMultiLine;
    if (m_options.capitalization == TextCapitalization::None)
        hints |= Qt::ImhNoAutoUppercase;
    else if (m_options.capitalization == TextCapitalization::Characters)
        hints |= Qt::ImhUppercaseOnly;
    setInputMethodHints(hints);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    connect(m_controller, &QTextDocument::contentsChanged, this, &BidiTextField::_onTextChanged);
    connect(m_controller->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &BidiTextField::fitHeight);
    // A document handed over with text in it sends no change signal, so the first pass is made by
    // hand. applyDirection still has to follow, as _onTextChanged skips it while nothing is
    // detected.
    _onTextChanged();
    applyDirection();
    fitHeight();
}

BidiTextField::~BidiTextField()
{
    if (m_controller)
        disconnect(m_controller, nullptr, this, nullptr);
}

void BidiTextField::_onTextChanged()
{
    const QString text = m_controller ? m_controller->toPlainText() : QString();
    if (!text.isEmpty() && !_detectedDirection) {
        // Only while undetected does the field walk its text.
        _detectedDirection = BidiTextHandler::firstStrongDirection(text);
        if (_detectedDirection)
            applyDirection();
    } else if (text.isEmpty() && _detectedDirection) {
        _detectedDirection.reset();
        applyDirection();
    }
}

void BidiTextField::applyDirection()
{
    const Qt::LayoutDirection direction = shownDirection();
    setLayoutDirection(direction);
    QTextOption option = document()->defaultTextOption();
    option.setTextDirection(direction);
    document()->setDefaultTextOption(option);
    viewport()->update();
}

void BidiTextField::fitHeight()
{
    ensurePolished();
    // This layout gives its height in lines, wrapped ones included, not in pixels.
    const int lines = int(document()->documentLayout()->documentSize().height());
    m_visibleLines = std::clamp(lines, m_options.minLines, m_options.maxLines);
    // Rounded up, so a fractional spacing does not cut the last line. With 3 lines of 17 pixels
    // and a document margin of 4, the text needs 51 + 8 + 1 = 60 pixels.
    const int lineHeight = qCeil(QFontMetricsF(font()).lineSpacing());
    // Margins above and below the text, and the one pixel the editor keeps
    // free before it counts a line as cut off.
    const int text = m_visibleLines * lineHeight + qCeil(2 * document()->documentMargin()) + 1;
    // Frame, style sheet border and padding (all in the contents margins once
    // polished) and the viewport's own margins.
    const QMargins frame = contentsMargins();
    const QMargins viewport = viewportMargins();
    setFixedHeight(text + frame.top() + frame.bottom() + viewport.top() + viewport.bottom());
    setVerticalScrollBarPolicy(lines > m_options.maxLines ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

void BidiTextField::changeEvent(QEvent* event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange)
        fitHeight();
}

void BidiTextField::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & Qt::ControlModifier)) {
        if (m_options.onSubmitted)
            m_options.onSubmitted();
        // Accepted even without a handler, so Ctrl+Enter adds no line.
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void BidiTextField::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    // A new width wraps the text differently and can change the line count.
    fitHeight();
}
