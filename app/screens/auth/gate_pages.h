#pragma once

#include <QWidget>

class QLabel;

// A centred spinning progress indicator with a text under it.
class GateLoadingPage final : public QWidget {
    Q_OBJECT

public:
    explicit GateLoadingPage(const QString& text, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;

private:
    QLabel* m_text;
};

// Holds the place of a screen the gate will show once it is built.
class GatePlaceholderPage final : public QWidget {
    Q_OBJECT

public:
    GatePlaceholderPage(const QString& screenName, const QString& description, QWidget* parent = nullptr);
    QString screenName() const { return m_screenName; }

private:
    QString m_screenName;
};
