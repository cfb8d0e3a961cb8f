/*
 * Lays out the logo and the word in one row, held at the leading edge by a stretch that takes the
 * remaining width.
 */
#include "screens/auth/onboarding_widgets.h"

#include "widgets/themed_logo.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

OnboardingHeader::OnboardingHeader(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("onboarding_header"));
    // QWIDGETSIZE_MAX is Qt's "no limit", so only the height bounds the logo.
    auto* logo = new ThemedLogo(QSize(QWIDGETSIZE_MAX, 32), this);
    logo->setFixedHeight(32);
    auto* word = new QLabel(QStringLiteral("yorv"), this);
    QFont font = word->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.5);
    word->setFont(font);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(10);
    layout->addWidget(logo);
    layout->addWidget(word);
    layout->addStretch(1);
}

