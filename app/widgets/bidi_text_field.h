#pragma once

#include <QFont>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QTextDocument;

enum class TextCapitalization { None, Sentences, Words, Characters };

struct BidiTextFieldOptions {
    std::optional<QFont> style;
    QString hintText;
    bool border = true;
    bool enabled = true;
    int minLines = 1;
    int maxLines = 1;
    TextCapitalization capitalization = TextCapitalization::None;
    // Ctrl+Enter submits; Enter alone starts a new line.
    std::function<void()> onSubmitted;
};

// A multi-line input whose direction is decided once, by the first strong
// character of its text, and kept until the field is emptied again.
// Undetected, it shows left-to-right.
class BidiTextField final : public QPlainTextEdit {
    Q_OBJECT
public:
    // The controller (the text document) stays its creator's; without one
    // the field keeps its own.
    BidiTextField(QTextDocument* controller, BidiTextFieldOptions options, QWidget* parent = nullptr);
    ~BidiTextField() override;

    std::optional<Qt::LayoutDirection> detectedDirection() const { return _detectedDirection; }
    // The direction the field shows now.
    Qt::LayoutDirection shownDirection() const { return _detectedDirection.value_or(Qt::LeftToRight); }
    // Lines the field is tall now, between the least and the most.
    int visibleLines() const { return m_visibleLines; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _onTextChanged();
    void applyDirection();
    void fitHeight();

    BidiTextFieldOptions m_options;
    QPointer<QTextDocument> m_controller;
    std::optional<Qt::LayoutDirection> _detectedDirection;
    int m_visibleLines = 1;
};
