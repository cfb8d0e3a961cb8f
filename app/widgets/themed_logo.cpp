/*
 * Asks the theme for a logo asset, scales its picture into a fixed box and shows it as the label's
 * pixmap; construction and palette changes share one refresh, which stops early when the key is
 * unchanged.
 */
#include "widgets/themed_logo.h"

#include "theme/app_theme.h"
#include "widgets/engine_binding.h"

#include <QEvent>
#include <QPixmap>

ThemedLogo::ThemedLogo(QSize box, QWidget* parent) : QLabel(parent), m_box(box)
{
    setAlignment(Qt::AlignCenter);
    setAccessibleName(QStringLiteral("yorv logo"));
    refresh();
}

void ThemedLogo::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange)
        refresh();
    QLabel::changeEvent(event);
}

void ThemedLogo::refresh()
{
    const QString asset = AppTheme::getLogoAsset(this);
    if (asset == m_asset)
        return;
    m_asset = asset;
    QPixmap logo(EngineBinding::assetPath(asset));
    if (!logo.isNull()) {
        // Drawn at the screen's density, so it stays sharp on high-DPI screens.
        const qreal ratio = devicePixelRatioF();
        // At a ratio of 2, a 160-pixel box holds up to 320 device pixels, laid out as 160.
        logo = logo.scaled(m_box * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        logo.setDevicePixelRatio(ratio);
    }
    setPixmap(logo);
}
