#pragma once

#include <QColor>
#include <QFrame>

#include <chrono>

class QLabel;
class QTimer;

// A short notice at the bottom of a window. It belongs to the window, not
// to the screen that raised it, so it stays when that screen is replaced.
class MessageBar final : public QFrame {
    Q_OBJECT

public:
    // Shows the text over the bottom of the context's window for the given
    // time, replacing a bar shown there before. The bar takes the
    // background's hue, dark enough for its white text.
    static MessageBar* post(QWidget* context, const QString& text, const QColor& background,
                            std::chrono::milliseconds duration);
    // The bar the context's window shows now, or null.
    static MessageBar* current(const QWidget* context);

    QString text() const;
    QColor background() const { return m_background; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MessageBar(QWidget* window, const QString& text, const QColor& background);
    void place();

    QLabel* m_text;
    QColor m_background;
};
