#include "screens/auth/onboarding_widgets.h"

#include "theme/app_theme.h"
#include "widgets/engine_binding.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

QPixmap onboardingLogo(const QWidget* context, int height)
{
    QPixmap logo(EngineBinding::assetPath(AppTheme::getLogoAsset(context)));
    if (logo.isNull())
        return logo;
    return logo.scaledToHeight(height, Qt::SmoothTransformation);
}

OnboardingHeader::OnboardingHeader(QWidget* parent) : QWidget(parent), m_logo(new QLabel(this))
{
    setObjectName(QStringLiteral("onboarding_header"));
    m_logo->setFixedHeight(32);
    m_logo->setAccessibleName(QStringLiteral("yorv logo"));
    auto* word = new QLabel(QStringLiteral("yorv"), this);
    QFont font = word->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.5);
    word->setFont(font);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(10);
    layout->addWidget(m_logo);
    layout->addWidget(word);
    layout->addStretch(1);
    refreshLogo();
}

void OnboardingHeader::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange)
        refreshLogo();
    QWidget::changeEvent(event);
}

void OnboardingHeader::refreshLogo()
{
    const QString asset = AppTheme::getLogoAsset(this);
    if (asset == m_asset)
        return;
    m_asset = asset;
    m_logo->setPixmap(onboardingLogo(this, 32));
}

void styleAsTextButton(QPushButton* button)
{
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: palette(window-text);"
                                         " border: none; padding: 6px 12px; }"
                                         "QPushButton:disabled { color: palette(mid); }"));
}
