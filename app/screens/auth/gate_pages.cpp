/*
 * Builds two centred pages, one with a busy bar over a changeable text, one with a fixed title and
 * description. Equal stretches above and below hold the content in the vertical middle.
 */
#include "screens/auth/gate_pages.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

GateLoadingPage::GateLoadingPage(const QString& text, QWidget* parent)
    : QWidget(parent), m_text(new QLabel(this))
{
    setObjectName(QStringLiteral("gate_loading_page"));
    setAutoFillBackground(true);
    auto* spinner = new QProgressBar(this);
    // A range of 0 to 0 switches QProgressBar to its busy indicator, which shows activity without
    // a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(160);
    spinner->setAccessibleName(QStringLiteral("Loading"));
    m_text->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(spinner, 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    layout->addWidget(m_text);
    layout->addStretch(1);
    // Goes through the setter so that the label and the accessible name start out equal.
    setText(text);
}

void GateLoadingPage::setText(const QString& text)
{
    m_text->setText(text);
    setAccessibleName(text);
}

QString GateLoadingPage::text() const
{
    return m_text->text();
}

GatePlaceholderPage::GatePlaceholderPage(const QString& screenName, const QString& description, QWidget* parent)
    : QWidget(parent), m_screenName(screenName)
{
    setObjectName(QStringLiteral("gate_placeholder_") + screenName);
    setAutoFillBackground(true);
    auto* title = new QLabel(screenName, this);
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setBold(true);
    // Relative to the inherited size: a 10 pt font gives a 14 pt title.
    font.setPointSizeF(font.pointSizeF() * 1.4);
    title->setFont(font);
    auto* text = new QLabel(description, this);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    setAccessibleName(screenName);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(title);
    layout->addWidget(text);
    layout->addStretch(1);
}
