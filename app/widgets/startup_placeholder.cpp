#include "widgets/startup_placeholder.h"

#include "theme/app_theme.h"
#include "widgets/engine_binding.h"

#include <QEvent>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

namespace {
constexpr int kLogoSize = 160;
} // namespace

StartupPlaceholder::StartupPlaceholder(QWidget* parent)
    : QWidget(parent)
    , m_logo(new QLabel(this))
{
    setObjectName(QStringLiteral("startup_placeholder"));
    setAutoFillBackground(true);
    m_logo->setAlignment(Qt::AlignCenter);
    m_logo->setAccessibleName(tr("yorv logo"));

    auto* title = new QLabel(tr("yorv messenger"), this);
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    title->setFont(font);

    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(m_logo);
    layout->addSpacing(16);
    layout->addWidget(title);
    layout->addStretch(1);
    updateLogo();
}

void StartupPlaceholder::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange)
        updateLogo();
    QWidget::changeEvent(event);
}

void StartupPlaceholder::updateLogo()
{
    const QString asset = AppTheme::getLogoAsset(this);
    if (asset == m_logoAsset)
        return;
    m_logoAsset = asset;
    QPixmap logo(EngineBinding::assetPath(asset));
    if (!logo.isNull())
        logo = logo.scaled(kLogoSize, kLogoSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    m_logo->setPixmap(logo);
}
