#include "screens/media/media_preview_screens.h"

#include "theme/app_theme.h"
#include "widgets/bidi_text.h"
#include "widgets/media_icons.h"
#include "widgets/message_bubble/document_types.h"
#include "widgets/video/video_frame_view.h"
#include "widgets/zoomable_image_view.h"


#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QPixmap>
#include <QPointer>
#include <QStackedLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QFrame>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The document's name and folder lines are no wider than this; the name
// takes at most two lines.
constexpr int kDetailsWidth = 460;
constexpr int kNameLines = 2;

// The folder that holds the file, in a rounded box, on one line cut with an
// ellipsis; the whole path stays the line's accessible name.
QWidget* folderLine(QWidget* parent, const QString& folder, const QColor& background, const QColor& text)
{
    auto* box = new QFrame(parent);
    box->setObjectName(QStringLiteral("preview_file_folder"));
    box->setMaximumWidth(kDetailsWidth);
    box->setStyleSheet(QStringLiteral("#preview_file_folder { background: %1; border-radius: 10px; }").arg(background.name()));
    BidiTextOptions oneLine;
    oneLine.maxLines = 1;
    oneLine.overflow = TextOverflow::Ellipsis;
    BidiText* line = BidiText::forText(QStringLiteral("📁  ") + folder, BidiTextStyle{parent->font(), text}, oneLine).release();
    line->setParent(box);
    line->setObjectName(QStringLiteral("preview_file_folder_text"));
    line->setAccessibleName(folder);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->addWidget(line);
    return box;
}

QWidget* titleBar(OverlayPage* page, const QString& title, const QColor& text)
{
    auto* bar = new QWidget(page);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(8, 6, 8, 6);
    auto* back = new QToolButton(bar);
    back->setText(QStringLiteral("←"));
    back->setAccessibleName(QStringLiteral("Back"));
    back->setAutoRaise(true);
    back->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: transparent; border: none; font-size: 18px; padding: 6px 10px; }").arg(text.name()));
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
    // 48 high inside its 12 px margins, so that its ends come out round.
    button->setMinimumHeight(48 + 2 * 12);
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 24px;"
                                         " font-size: 16px; font-weight: 600; margin: 12px 16px; padding: 0 16px; }")
                              .arg(scheme.primary.name(), scheme.onPrimary.name()));
    return button;
}

// The image and video pages are black in either theme, so their button
// takes the dark theme's colours, which stand out on black.
AppColorScheme blackPageScheme()
{
    return AppTheme::themeFor(Brightness::Dark).colorScheme;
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
    m_image->setObjectName(QStringLiteral("image_preview_view"));
    m_image->load(m_path);
    QPushButton* send = sendButton(this, QStringLiteral("Send Image"), blackPageScheme());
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

    auto* tile = new QLabel(this);
    tile->setObjectName(QStringLiteral("preview_file_tile"));
    tile->setPixmap(MediaIcons::icon(document_types::symbol(document_types::iconFor(fileName, mimeType)), Qt::white, 48)
                        .pixmap(48, 48));
    tile->setAccessibleName(document_types::previewLabel(fileName, mimeType));
    tile->setFixedSize(96, 96);
    tile->setAlignment(Qt::AlignCenter);
    tile->setStyleSheet(QStringLiteral("background: %1; color: white; border-radius: 18px; font-size: 26px; font-weight: 700;")
                            .arg(document_types::previewColor(fileName, mimeType).name()));
    BidiTextStyle nameStyle{font(), scheme.onSurface};
    nameStyle.font.setPixelSize(18);
    nameStyle.font.setWeight(QFont::DemiBold);
    BidiTextOptions nameLines;
    nameLines.maxLines = kNameLines;
    nameLines.overflow = TextOverflow::Ellipsis;
    nameLines.textAlign = Qt::AlignHCenter;
    BidiText* name = BidiText::forText(fileName, nameStyle, nameLines).release();
    name->setParent(this);
    name->setObjectName(QStringLiteral("preview_file_name"));
    name->setMaximumWidth(kDetailsWidth);
    auto* details = new QLabel(document_types::previewLabel(fileName, mimeType) + QStringLiteral(" • ")
                                   + document_types::sizeText(fileSize),
                               this);
    details->setObjectName(QStringLiteral("preview_file_details"));
    details->setAlignment(Qt::AlignCenter);
    details->setStyleSheet(QStringLiteral("color: %1;").arg(muted.name(QColor::HexArgb)));
    QWidget* folder = folderLine(this, QFileInfo(filePath).absolutePath(), scheme.surfaceContainerHighest, muted);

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

QString VideoPreviewScreen::formatDuration(qint64 durationMs)
{
    const qint64 seconds = qMax<qint64>(0, durationMs / 1000);
    const auto two = [](qint64 value) { return QString::number(value).rightJustified(2, QLatin1Char('0')); };
    return two(seconds / 3600) + QLatin1Char(':') + two(seconds / 60 % 60) + QLatin1Char(':') + two(seconds % 60);
}

std::optional<QString> VideoPreviewScreen::sizeLine(std::optional<double> originalSizeMb,
                                                    std::optional<double> compressedSizeMb)
{
    if (!originalSizeMb || !compressedSizeMb)
        return std::nullopt;
    const double smaller = *originalSizeMb > 0 ? (1.0 - *compressedSizeMb / *originalSizeMb) * 100.0 : 0.0;
    return QStringLiteral("%1 MB → %2 MB (%3% smaller)")
        .arg(QString::number(*originalSizeMb, 'f', 1), QString::number(*compressedSizeMb, 'f', 1),
             QString::number(smaller, 'f', 0));
}

VideoPreviewScreen::VideoPreviewScreen(QWidget* context, QString videoPath, std::function<void(QString)> onSend,
                                       std::optional<double> originalSizeMb, std::optional<double> compressedSizeMb,
                                       std::unique_ptr<yorv::platform::VideoPlayer> player)
    : OverlayPage(context), m_path(std::move(videoPath)), m_onSend(std::move(onSend)),
      m_player(player ? std::move(player) : yorv::platform::createVideoPlayer())
{
    setObjectName(QStringLiteral("video_preview_screen"));
    setAccessibleName(QStringLiteral("Send Video"));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);

    auto* loading = new QLabel(QStringLiteral("Loading video..."), this);
    loading->setObjectName(QStringLiteral("video_preview_loading"));
    loading->setAlignment(Qt::AlignCenter);
    loading->setStyleSheet(QStringLiteral("background: #1c1c1e; color: #d0d0d0; border-radius: 12px; margin: 24px;"));
    m_stack = new QStackedLayout;
    m_stack->addWidget(loading);
    m_stack->addWidget(buildVideoView());

    QPushButton* send = sendButton(this, QStringLiteral("Send Video"), blackPageScheme());
    connect(send, &QPushButton::clicked, this, [this] {
        sendFromPreview(this, [onSend = m_onSend, path = m_path] {
            if (onSend)
                onSend(path);
        });
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(titleBar(this, QStringLiteral("Send Video"), Qt::white));
    layout->addLayout(m_stack, 1);
    if (const std::optional<QString> sizes = sizeLine(originalSizeMb, compressedSizeMb)) {
        auto* line = new QLabel(QStringLiteral("🗜  ") + *sizes, this);
        line->setObjectName(QStringLiteral("video_preview_sizes"));
        line->setAlignment(Qt::AlignCenter);
        line->setStyleSheet(QStringLiteral("color: #e0e0e0; padding-top: 10px;"));
        layout->addWidget(line);
    }
    layout->addWidget(send);

    using yorv::platform::VideoPlayer;
    connect(m_player.get(), &VideoPlayer::frameReady, this, [this](const QImage& frame) {
        m_frame->setFrame(frame);
        showVideoWhenReady();
    });
    connect(m_player.get(), &VideoPlayer::opened, this, [this] {
        m_opened = true;
        showVideoWhenReady();
    });
    connect(m_player.get(), &VideoPlayer::stateChanged, this, &VideoPreviewScreen::onStateChanged);
    connect(m_player.get(), &VideoPlayer::durationChanged, this, &VideoPreviewScreen::showDuration);
    connect(m_player.get(), &VideoPlayer::failed, this, [this](const QString& reason) {
        if (!m_initialized)
            qDebug().noquote() << QStringLiteral("Error initializing video: ") + reason;
    });
    // The page always starts paused.
    m_player->open(m_path, true);
}

VideoPreviewScreen::~VideoPreviewScreen()
{
    if (m_player)
        m_player->dispose();
}

QWidget* VideoPreviewScreen::buildVideoView()
{
    auto* view = new QWidget(this);
    m_frame = new VideoFrameView(view);
    m_frame->setObjectName(QStringLiteral("video_preview_frame"));
    m_playPause = new QToolButton(view);
    m_playPause->setObjectName(QStringLiteral("video_preview_play_pause"));
    m_playPause->setFixedSize(64, 64);
    m_playPause->setStyleSheet(QStringLiteral(
        "QToolButton { background: rgba(0, 0, 0, 140); color: white; border: 2px solid rgba(255, 255, 255, 200);"
        " border-radius: 32px; font-size: 26px; }"
        "QToolButton:focus { border-color: #90CAF9; }"));
    connect(m_playPause, &QToolButton::clicked, this, &VideoPreviewScreen::togglePlayPause);
    m_duration = new QLabel(view);
    m_duration->setObjectName(QStringLiteral("video_preview_duration"));
    m_duration->setStyleSheet(
        QStringLiteral("background: rgba(0,0,0,160); color: white; border-radius: 6px; padding: 3px 8px; margin: 8px;"));
    m_duration->hide();
    auto* over = new QGridLayout(view);
    over->setContentsMargins(0, 0, 0, 0);
    over->addWidget(m_frame, 0, 0);
    over->addWidget(m_playPause, 0, 0, Qt::AlignCenter);
    over->addWidget(m_duration, 0, 0, Qt::AlignRight | Qt::AlignBottom);
    onStateChanged(m_player->state());
    return view;
}

// The view replaces the loading look once the file is open and its first
// picture is drawn, so it never shows an empty frame.
void VideoPreviewScreen::showVideoWhenReady()
{
    if (m_initialized || !m_opened || m_frame->frame().isNull())
        return;
    m_stack->setCurrentIndex(1);
    m_initialized = true;
    emit initialized();
}

void VideoPreviewScreen::onStateChanged(yorv::platform::VideoPlayer::State state)
{
    m_isPlaying = state == yorv::platform::VideoPlayer::State::playing;
    m_playPause->setText(m_isPlaying ? QStringLiteral("⏸") : QStringLiteral("▶"));
    m_playPause->setAccessibleName(m_isPlaying ? QStringLiteral("Pause") : QStringLiteral("Play"));
}

// Nothing while the length is not known (or not positive).
void VideoPreviewScreen::showDuration(qint64 durationMs)
{
    m_duration->setVisible(durationMs > 0);
    if (durationMs <= 0)
        return;
    m_duration->setText(formatDuration(durationMs));
    m_duration->setAccessibleName(QStringLiteral("Duration ") + m_duration->text());
}

void VideoPreviewScreen::togglePlayPause()
{
    if (m_isPlaying)
        m_player->pause();
    else
        m_player->play();
}

AttachmentPreviews attachmentPreviewPages()
{
    AttachmentPreviews pages;
    pages.image = [](QWidget* context, QString path, AttachmentPreviews::Send send) -> QWidget* {
        auto* page = new ImagePreviewScreen(context, std::move(path), std::move(send));
        OverlayPage::present(page);
        return page;
    };
    pages.video = [](QWidget* context, VideoPreviewChoice choice, AttachmentPreviews::Send send) -> QWidget* {
        auto* page = new VideoPreviewScreen(context, choice.path, std::move(send), choice.originalSizeMb,
                                            choice.compressedSizeMb);
        OverlayPage::present(page);
        return page;
    };
    pages.document = [](QWidget* context, QString path, QString fileName, QString mimeType, qint64 size,
                        AttachmentPreviews::SendDocument send) -> QWidget* {
        auto* page = new DocumentPreviewScreen(context, std::move(path), std::move(fileName), std::move(mimeType),
                                               size, std::move(send));
        OverlayPage::present(page);
        return page;
    };
    return pages;
}
