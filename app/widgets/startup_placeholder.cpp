/*
 * Builds a static column, a themed logo above the application's name, and leaves any later change
 * of picture to the logo widget itself.
 */
#include "widgets/startup_placeholder.h"

#include <QLabel>
#include <QVBoxLayout>

namespace {
constexpr int kLogoSize = 160;
} // namespace

StartupPlaceholder::StartupPlaceholder(QWidget* parent)
    : QWidget(parent)
    , m_logo(new ThemedLogo(QSize(kLogoSize, kLogoSize), this))
{
    setObjectName(QStringLiteral("startup_placeholder"));
    setAutoFillBackground(true);

    auto* title = new QLabel(tr("yorv messenger"), this);
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    title->setFont(font);

    auto* layout = new QVBoxLayout(this);
    // Equal stretches above and below keep the logo and title vertically centred at any height.
    layout->addStretch(1);
    layout->addWidget(m_logo);
    layout->addSpacing(16);
    layout->addWidget(title);
    layout->addStretch(1);
}

