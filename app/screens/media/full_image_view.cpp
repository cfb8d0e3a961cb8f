#include "screens/media/full_image_view.h"

#include "services/media/media_save_service.h"
#include "utils/logger.h"
#include "widgets/zoomable_image_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

namespace {

QToolButton* barButton(const QString& text, const QString& name, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setText(text);
    button->setAccessibleName(name);
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setStyleSheet(QStringLiteral("QToolButton { color: white; font-size: 18px; padding: 6px 10px; }"));
    return button;
}

} // namespace

FullImageView::FullImageView(QWidget* context, QString imagePath, QString caption, QDateTime createdAt)
    : OverlayPage(context), m_path(std::move(imagePath)), m_createdAt(std::move(createdAt))
{
    setObjectName(QStringLiteral("full_image_view"));
    setAccessibleName(QStringLiteral("Full image"));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    palette.setColor(QPalette::WindowText, Qt::white);
    setPalette(palette);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(8, 6, 8, 6);
    QToolButton* back = barButton(QStringLiteral("←"), QStringLiteral("Back"), this);
    connect(back, &QToolButton::clicked, this, &QWidget::close);
    auto* title = new QLabel(caption, this);
    title->setObjectName(QStringLiteral("full_image_title"));
    title->setStyleSheet(QStringLiteral("color: white; font-size: 16px;"));
    QToolButton* save = barButton(QStringLiteral("⬇"), QStringLiteral("Save image"), this);
    connect(save, &QToolButton::clicked, this, &FullImageView::saveToDownloads);
    bar->addWidget(back);
    bar->addWidget(title, 1);
    bar->addWidget(save);

    m_image = new ZoomableImageView(this);
    m_image->load(m_path);
    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("full_image_notice"));
    m_notice->setAlignment(Qt::AlignCenter);
    m_notice->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(bar);
    layout->addWidget(m_image, 1);
    layout->addWidget(m_notice);
}

QString FullImageView::noticeText() const
{
    return m_notice->text();
}

void FullImageView::saveToDownloads()
{
    QString text;
    bool ok = false;
    try {
        const QString name = MediaSaveService::saveImage(m_path, m_createdAt);
        text = QStringLiteral("Image saved to Downloads/") + name;
        ok = true;
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ Error saving to downloads: ") + QString::fromUtf8(error.what()));
        text = QStringLiteral("Failed to save image");
    }
    m_notice->setText(text);
    m_notice->setAccessibleName(text);
    m_notice->setStyleSheet(ok ? QStringLiteral("background: #2E7D32; color: white; padding: 10px;")
                               : QStringLiteral("background: #C62828; color: white; padding: 10px;"));
    m_notice->show();
    QTimer::singleShot(ok ? 3000 : 2000, m_notice, &QWidget::hide);
}
