#include "screens/media/media_preview_screens.h"

#include "theme/app_theme.h"
#include "widgets/message_bubble/document_types.h"
#include "widgets/zoomable_image_view.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QWidget* titleBar(OverlayPage* page, const QString& title, const QColor& text)
{
    auto* bar = new QWidget(page);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(8, 6, 8, 6);
    auto* back = new QToolButton(bar);
    back->setText(QStringLiteral("←"));
    back->setAccessibleName(QStringLiteral("Back"));
    back->setAutoRaise(true);
    back->setStyleSheet(QStringLiteral("QToolButton { color: %1; font-size: 18px; padding: 6px 10px; }").arg(text.name()));
    QObject::connect(back, &QToolButton::clicked, page, &QWidget::close);
    auto* label = new QLabel(title, bar);
    label->setObjectName(QStringLiteral("preview_title"));
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 17px; font-weight: 600;").arg(text.name()));
    layout->addWidget(back);
    layout->addWidget(label, 1);
    return bar;
}

QPushButton* sendButton(OverlayPage* page, const QString& label, const AppColorScheme& scheme)
{
    auto* button = new QPushButton(QStringLiteral("➤  ") + label, page);
    button->setAccessibleName(label);
    button->setObjectName(QStringLiteral("preview_send"));
    button->setMinimumHeight(48);
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 24px;"
                                         " font-size: 16px; font-weight: 600; margin: 12px 16px; padding: 0 16px; }")
                              .arg(scheme.primary.name(), scheme.onPrimary.name()));
    return button;
}

AppColorScheme schemeOf(QWidget* context)
{
    return AppTheme::themeFor(AppTheme::brightnessOf(context)).colorScheme;
}

} // namespace

void sendFromPreview(OverlayPage* page, std::function<void()> handOver)
{
    QWidget* window = page->parentWidget();
    page->close();
    QTimer::singleShot(0, window, std::move(handOver));
}

ImagePreviewScreen::ImagePreviewScreen(QWidget* context, QString imagePath, std::function<void(QString)> onSend)
    : OverlayPage(context), m_path(std::move(imagePath)), m_onSend(std::move(onSend))
{
    setObjectName(QStringLiteral("image_preview_screen"));
    setAccessibleName(QStringLiteral("Send Image"));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
    m_image = new ZoomableImageView(this);
    m_image->load(m_path);
    QPushButton* send = sendButton(this, QStringLiteral("Send Image"), schemeOf(context));
    connect(send, &QPushButton::clicked, this, [this] {
        sendFromPreview(this, [onSend = m_onSend, path = m_path] {
            if (onSend)
                onSend(path);
        });
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(titleBar(this, QStringLiteral("Send Image"), Qt::white));
    layout->addWidget(m_image, 1);
    layout->addWidget(send);
}

DocumentPreviewScreen::DocumentPreviewScreen(QWidget* context, QString filePath, QString fileName, QString mimeType,
                                             qint64 fileSize, OnSend onSend)
    : OverlayPage(context)
{
    setObjectName(QStringLiteral("document_preview_screen"));
    setAccessibleName(QStringLiteral("Send Document"));
    const AppColorScheme scheme = schemeOf(context);
    QColor muted = scheme.onSurface;
    muted.setAlphaF(0.7f);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, scheme.surface);
    setPalette(palette);

    auto* tile = new QLabel(document_types::glyph(document_types::iconFor(fileName, mimeType)), this);
    tile->setFixedSize(96, 96);
    tile->setAlignment(Qt::AlignCenter);
    tile->setStyleSheet(QStringLiteral("background: %1; color: white; border-radius: 18px; font-size: 26px; font-weight: 700;")
                            .arg(document_types::previewColor(fileName, mimeType).name()));
    auto* name = new QLabel(fileName, this);
    name->setObjectName(QStringLiteral("preview_file_name"));
    name->setAlignment(Qt::AlignCenter);
    name->setWordWrap(true);
    name->setMaximumWidth(460);
    name->setStyleSheet(QStringLiteral("color: %1; font-size: 18px; font-weight: 600;").arg(scheme.onSurface.name()));
    auto* details = new QLabel(document_types::previewLabel(fileName, mimeType) + QStringLiteral(" • ")
                                   + document_types::sizeText(fileSize),
                               this);
    details->setObjectName(QStringLiteral("preview_file_details"));
    details->setAlignment(Qt::AlignCenter);
    details->setStyleSheet(QStringLiteral("color: %1;").arg(muted.name(QColor::HexArgb)));
    auto* folder = new QLabel(QStringLiteral("📁  ") + QFileInfo(filePath).absolutePath(), this);
    folder->setObjectName(QStringLiteral("preview_file_folder"));
    folder->setMaximumWidth(460);
    folder->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 10px; padding: 8px 12px;")
                              .arg(scheme.surfaceContainerHighest.name(), muted.name(QColor::HexArgb)));

    QPushButton* send = sendButton(this, QStringLiteral("Send Document"), scheme);
    connect(send, &QPushButton::clicked, this, [this, onSend, filePath, fileName, mimeType] {
        sendFromPreview(this, [onSend, filePath, fileName, mimeType] {
            if (onSend)
                onSend(filePath, fileName, mimeType);
        });
    });

    auto* centre = new QVBoxLayout;
    centre->setSpacing(12);
    centre->addStretch();
    centre->addWidget(tile, 0, Qt::AlignHCenter);
    centre->addWidget(name, 0, Qt::AlignHCenter);
    centre->addWidget(details, 0, Qt::AlignHCenter);
    centre->addWidget(folder, 0, Qt::AlignHCenter);
    centre->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(titleBar(this, QStringLiteral("Send Document"), scheme.onSurface));
    layout->addLayout(centre, 1);
    layout->addWidget(send);
}
