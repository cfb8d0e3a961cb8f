/*
 * Builds the full pages on which a picture, a video or a document is looked at before it is sent,
 * each stacking a title bar with Back, the preview itself and one Send button. Back only closes
 * the page; Send closes it first and runs the caller's callback from a zero timer, with its own
 * copies of what it needs. The picture and document pages are complete once constructed, while the
 * video page shows a loading look until its player has both opened the file and delivered a frame.
 * Its play button and duration pill follow the player's signals, so the player must exist before
 * those widgets are built, and the signals are connected before the file is opened.
 */
#include "screens/media/media_preview_screens.h"

#include "theme/app_theme.h"
#include "theme/button_style.h"
#include "widgets/bidi_text.h"
#include "widgets/dark_page_button.h"
#include "widgets/image_picker/line_icons.h"
#include "widgets/media_icons.h"
#include "widgets/message_bubble/document_types.h"
#include "widgets/video/video_frame_view.h"
#include "widgets/zoomable_image_view.h"


#include <QDebug>
#include <QEvent>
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

// Shared by the folder, compress and Send symbols, so they stay the same size beside their text.
constexpr int kSymbolSize = 18;
constexpr int kButtonHeight = 48;

// A drawn symbol standing before a line of text.
QLabel* symbolLabel(QWidget* parent, MediaIcon icon, const QColor& colour)
{
    auto* symbol = new QLabel(parent);
    symbol->setPixmap(MediaIcons::icon(icon, colour, kSymbolSize).pixmap(kSymbolSize, kSymbolSize));
    // The fixed size keeps a layout from stretching the label, so the symbol stays tight against
    // the text beside it.
    symbol->setFixedSize(kSymbolSize, kSymbolSize);
    return symbol;
}

// The folder that holds the file, in a rounded box, on one line cut with an
// ellipsis; the whole path stays the line's accessible name.
QWidget* folderLine(QWidget* parent, const QString& folder, const QColor& background, const QColor& text)
{
    auto* box = new QFrame(parent);
    box->setObjectName(QStringLiteral("preview_file_folder"));
    box->setMaximumWidth(kDetailsWidth);
    // The selector names the box, so the background and the rounding do not spread to the symbol
    // and the text inside it.
    box->setStyleSheet(QStringLiteral("#preview_file_folder { background: %1; border-radius: 10px; }").arg(background.name()));
    BidiTextOptions oneLine;
    oneLine.maxLines = 1;
    oneLine.overflow = TextOverflow::Ellipsis;
    // release() gives up the smart pointer's ownership; setParent right after hands the line to
    // the box, which deletes it with its other children. Between the two calls nothing owns it.
    BidiText* line = BidiText::forText(folder, BidiTextStyle{parent->font(), text}, oneLine).release();
    line->setParent(box);
    line->setObjectName(QStringLiteral("preview_file_folder_text"));
    // The drawn line may be cut short, so the uncut folder is given here for screen readers.
    line->setAccessibleName(folder);
    QLabel* symbol = symbolLabel(box, MediaIcon::Folder, text);
    symbol->setObjectName(QStringLiteral("preview_file_folder_symbol"));
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(8);
    layout->addWidget(symbol, 0, Qt::AlignVCenter);
    layout->addWidget(line, 1);
    return box;
}

// Back is wired straight to the page's close(), so leaving this way never reaches the send
// callback. The text colour is the caller's, since the bar stands on black pages as well as on
// themed ones.
QWidget* titleBar(OverlayPage* page, const QString& title, const QColor& text)
{
    auto* bar = new QWidget(page);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(8, 6, 8, 6);
    auto* back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("preview_back"));
    back->setAccessibleName(QStringLiteral("Back"));
    back->setToolTip(QStringLiteral("Back"));
    back->setIcon(MediaIcons::icon(MediaIcon::Back, text));
    back->setIconSize(QSize(24, 24));
    back->setAutoRaise(true);
    back->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; border-radius: 8px; padding: 6px; }"));
    QObject::connect(back, &QToolButton::clicked, page, &QWidget::close);
    auto* label = new QLabel(title, bar);
    label->setObjectName(QStringLiteral("preview_title"));
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 17px; font-weight: 600;").arg(text.name()));
    layout->addWidget(back);
    layout->addWidget(label, 1);
    return bar;
}

// The page's one Send button, full width at the foot, in the program's
// button look; the colours are the scheme's, which on the black pages is
// the dark theme's in either theme. The page lays out its row.
struct SendRow {
    // The caller adds this to its layout and connects the button's click; the button is already a
    // child of the row.
    QWidget* row;
    QPushButton* button;
};

// The scheme colours both the icon and the button, so a caller must pass the one that matches its
// page: the dark one on black, the context's own elsewhere.
SendRow sendButtonRow(OverlayPage* page, const QString& label, const AppColorScheme& scheme)
{
    auto* row = new QWidget(page);
    auto* button = new QPushButton(label, row);
    button->setAccessibleName(label);
    button->setObjectName(QStringLiteral("preview_send"));
    button->setIcon(MediaIcons::icon(MediaIcon::Send, scheme.onPrimary, kSymbolSize));
    button->setIconSize(QSize(kSymbolSize, kSymbolSize));
    button->setFixedHeight(kButtonHeight);
    button->setStyleSheet(raisedButtonStyle(scheme));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->addWidget(button);
    return {row, button};
}

// The image and video pages are black in either theme, so their button
// takes the dark theme's colours, which stand out on black.
AppColorScheme blackPageScheme()
{
    return AppTheme::themeFor(Brightness::Dark).colorScheme;
}

// The sizes before and after compression behind the compress symbol,
// centred.
QWidget* sizesRow(QWidget* page, const QString& sizes)
{
    const QColor text(0xE0, 0xE0, 0xE0);
    auto* row = new QWidget(page);
    auto* line = new QLabel(sizes, row);
    line->setObjectName(QStringLiteral("video_preview_sizes"));
    line->setStyleSheet(QStringLiteral("color: %1;").arg(text.name()));
    QLabel* symbol = symbolLabel(row, MediaIcon::Compress, text);
    symbol->setObjectName(QStringLiteral("video_preview_sizes_symbol"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 10, 16, 0);
    layout->setSpacing(8);
    layout->addStretch(1);
    layout->addWidget(symbol, 0, Qt::AlignVCenter);
    layout->addWidget(line);
    layout->addStretch(1);
    return row;
}

// The scheme for the brightness the context widget has at this moment. It is read once while a
// page is built, so the colours taken from it are fixed from then on.
AppColorScheme schemeOf(QWidget* context)
{
    return AppTheme::themeFor(AppTheme::brightnessOf(context)).colorScheme;
}

} // namespace

// Closes the page, then runs handOver on a later turn of the event loop, once the click that
// started it has returned. What follows, such as another dialog or a long send, therefore does not
// run inside the closing page's own click handler.
void sendFromPreview(OverlayPage* page, std::function<void()> handOver)
{
    // Read before close(), so that nothing touches the page afterwards. The window is also the
    // timer's context: if it is destroyed before the timer fires, handOver is dropped and not run.
    QWidget* window = page->parentWidget();
    page->close();
    QTimer::singleShot(0, window, std::move(handOver));
}

// The page paints itself black whatever the theme, which is why its title is white and its button
// takes the dark scheme.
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
    const auto [sendRow, send] = sendButtonRow(this, QStringLiteral("Send Image"), blackPageScheme());
    connect(send, &QPushButton::clicked, this, [this] {
        // The inner function holds copies and not the page, so it can run after the page has gone.
        // An empty callback is allowed: the page then just closes.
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
    layout->addWidget(sendRow);
}

// Unlike the picture and video pages, this one takes its colours from the context's theme. The
// file is not opened here: its tile, type label and size come from the name, type and byte count
// passed in. The size is only shown; the callback gets the path, name and type.
DocumentPreviewScreen::DocumentPreviewScreen(QWidget* context, QString filePath, QString fileName, QString mimeType,
                                             qint64 fileSize, OnSend onSend)
    : OverlayPage(context)
{
    setObjectName(QStringLiteral("document_preview_screen"));
    setAccessibleName(QStringLiteral("Send Document"));
    const AppColorScheme scheme = schemeOf(context);
    QColor muted = scheme.onSurface;
    // Secondary text is the surface's text colour at 70 percent, so it stays readable in light and
    // dark alike.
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
    // Starts from the page's own font and changes only size and weight, so the family stays the
    // same as elsewhere on the page.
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
    // HexArgb keeps the 70 percent alpha; plain name() would write only red, green and blue, and
    // the text would come out at full strength.
    details->setStyleSheet(QStringLiteral("color: %1;").arg(muted.name(QColor::HexArgb)));
    // The folder alone, as the name has its own line: /home/docs/plan.pdf gives /home/docs. A
    // relative path is resolved against the current directory first.
    QWidget* folder = folderLine(this, QFileInfo(filePath).absolutePath(), scheme.surfaceContainerHighest, muted);

    const auto [sendRow, send] = sendButtonRow(this, QStringLiteral("Send Document"), scheme);
    // Both functions capture by value: the outer one lives with the button, the inner one must
    // outlast the page.
    connect(send, &QPushButton::clicked, this, [this, onSend, filePath, fileName, mimeType] {
        sendFromPreview(this, [onSend, filePath, fileName, mimeType] {
            if (onSend)
                onSend(filePath, fileName, mimeType);
        });
    });

    auto* centre = new QVBoxLayout;
    centre->setSpacing(12);
    // The stretch here and the one after the folder share the spare height equally, which keeps
    // the block in the middle.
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
    layout->addWidget(sendRow);
}

// Hours, minutes and seconds, each at least two digits, with the part below a second dropped:
// 3725999 ms is 3725 s and gives 01:02:05. A negative length counts as zero, and hours from 100 up
// keep all their digits.
QString VideoPreviewScreen::formatDuration(qint64 durationMs)
{
    const qint64 seconds = qMax<qint64>(0, durationMs / 1000);
    const auto two = [](qint64 value) { return QString::number(value).rightJustified(2, QLatin1Char('0')); };
    return two(seconds / 3600) + QLatin1Char(':') + two(seconds / 60 % 60) + QLatin1Char(':') + two(seconds % 60);
}

// Needs both sizes; with either one absent there is no line and the page leaves the row out. For
// 20 and 5 the share is (1 - 5 / 20) * 100, giving "20.0 MB → 5.0 MB (75% smaller)".
std::optional<QString> VideoPreviewScreen::sizeLine(std::optional<double> originalSizeMb,
                                                    std::optional<double> compressedSizeMb)
{
    if (!originalSizeMb || !compressedSizeMb)
        return std::nullopt;
    // An original of zero or less would make the division meaningless, so the saving is then put
    // at 0.
    const double smaller = *originalSizeMb > 0 ? (1.0 - *compressedSizeMb / *originalSizeMb) * 100.0 : 0.0;
    return QStringLiteral("%1 MB → %2 MB (%3% smaller)")
        .arg(QString::number(*originalSizeMb, 'f', 1), QString::number(*compressedSizeMb, 'f', 1),
             QString::number(smaller, 'f', 0));
}

// The dark box shown until the file is open: a turning ring above
// "Loading video...", white on black in both themes.
QWidget* VideoPreviewScreen::buildLoading()
{
    auto* page = new QWidget(this);
    auto* around = new QVBoxLayout(page);
    around->setContentsMargins(24, 24, 24, 24);
    auto* box = new QFrame(page);
    box->setObjectName(QStringLiteral("video_preview_loading_box"));
    box->setStyleSheet(QStringLiteral("#video_preview_loading_box { background: #1c1c1e; border-radius: 12px; }"));
    auto* column = new QVBoxLayout(box);
    column->addStretch(1);
    auto* spinner = new BusySpinner(36, box);
    spinner->setObjectName(QStringLiteral("video_preview_loading_spinner"));
    spinner->setColour(Qt::white);
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    auto* text = new QLabel(QStringLiteral("Loading video..."), box);
    text->setObjectName(QStringLiteral("video_preview_loading"));
    text->setAlignment(Qt::AlignCenter);
    text->setStyleSheet(QStringLiteral("color: #d0d0d0; background: transparent;"));
    column->addWidget(text);
    column->addStretch(1);
    around->addWidget(box);
    return page;
}

// Takes over the player passed in, or creates the platform's when there is none. This happens in
// the initializer list because buildVideoView() already asks the player for its state.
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

    m_stack = new QStackedLayout;
    // The order fixes the indexes: loading is 0 and is what shows at first, the video view is 1,
    // which showVideoWhenReady() switches to.
    m_stack->addWidget(buildLoading());
    m_stack->addWidget(buildVideoView());

    const auto [sendRow, send] = sendButtonRow(this, QStringLiteral("Send Video"), blackPageScheme());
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
    if (const std::optional<QString> sizes = sizeLine(originalSizeMb, compressedSizeMb))
        layout->addWidget(sizesRow(this, *sizes));
    layout->addWidget(sendRow);

    using yorv::platform::VideoPlayer;
    // These connections come before open() at the end, so that even a signal sent during the call
    // is received.
    connect(m_player.get(), &VideoPlayer::frameReady, this, [this](const QImage& frame) {
        // Compared before setFrame() replaces the old picture. Only a change of size can move the
        // picture's corner, so the pill is not placed again for every frame of a playing video;
        // the first frame differs from the empty one and does place it.
        const bool newSize = frame.size() != m_frame->frame().size();
        m_frame->setFrame(frame);
        if (newSize)
            placeDuration();
        showVideoWhenReady();
    });
    // Opening and the first frame may come in either order. Each handler records its part and asks
    // showVideoWhenReady(), and whichever comes second makes the switch.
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
    // Done in the destructor's body, while the child widgets that the player's handlers touch
    // still exist; the base class deletes them only later.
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
    m_playPause->setIconSize(QSize(30, 30));
    m_playPause->setStyleSheet(QStringLiteral(
        "QToolButton { background: rgba(0, 0, 0, 140); border: 2px solid rgba(255, 255, 255, 200);"
        " border-radius: 32px; }"
        "QToolButton:focus { border-color: %1; }").arg(dark_page::kFocusRing.name()));
    connect(m_playPause, &QToolButton::clicked, this, &VideoPreviewScreen::togglePlayPause);
    // A small dark pill on the picture's lower right corner, wherever the
    // fitted picture leaves its black margins.
    m_duration = new QLabel(m_frame);
    // Being a child of the frame, the pill is positioned in the frame's own coordinates and by
    // hand, outside any layout.
    m_duration->setObjectName(QStringLiteral("video_preview_duration"));
    m_duration->setStyleSheet(
        QStringLiteral("background: rgba(0,0,0,160); color: white; border-radius: 6px; padding: 3px 8px;"));
    // Stays hidden until showDuration() gets a positive length.
    m_duration->hide();
    // The pill is in no layout, so the filter tells the page when the frame's size changes and the
    // pill has to move.
    m_frame->installEventFilter(this);
    auto* over = new QGridLayout(view);
    over->setContentsMargins(0, 0, 0, 0);
    // Frame and button share one grid cell, so the button lies over the picture. It was created
    // after the frame, which puts it on top.
    over->addWidget(m_frame, 0, 0);
    over->addWidget(m_playPause, 0, 0, Qt::AlignCenter);
    // Gives the button its first icon and name without waiting for a signal; it needs m_playPause
    // to exist already.
    onStateChanged(m_player->state());
    return view;
}

// Watches only for the frame's resizes and passes every event on to the base class, so the frame
// still handles them itself.
bool VideoPreviewScreen::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_frame && event->type() == QEvent::Resize)
        placeDuration();
    return OverlayPage::eventFilter(watched, event);
}

// Run again whenever the text, the picture's size or the frame's size changes, as each of them
// moves the corner.
void VideoPreviewScreen::placeDuration()
{
    constexpr int kInset = 8;
    // The label must fit its present text first, since its width and height are used below.
    m_duration->adjustSize();
    const QRect picture = m_frame->pictureRect();
    // Before there is a picture the whole frame stands in for it, so the pill still has a corner
    // to sit in.
    const QRect area = picture.isEmpty() ? m_frame->rect() : picture;
    // QRect's right() and bottom() are the last pixel inside, hence the + 1. For a 640 by 360 area
    // at the origin and a 60 by 20 pill, x is 639 + 1 - 8 - 60 = 572 and y is 359 + 1 - 8 - 20 =
    // 332.
    m_duration->move(area.right() + 1 - kInset - m_duration->width(), area.bottom() + 1 - kInset - m_duration->height());
    m_duration->raise();
}

// The view replaces the loading look once the file is open and its first
// picture is drawn, so it never shows an empty frame.
void VideoPreviewScreen::showVideoWhenReady()
{
    // The first test makes the switch happen once: later frames return here and initialized() is
    // not sent again.
    if (m_initialized || !m_opened || m_frame->frame().isNull())
        return;
    m_stack->setCurrentIndex(1);
    // Set before the signal goes out, so a listener that causes another call finds the work
    // already done.
    m_initialized = true;
    emit initialized();
}

void VideoPreviewScreen::onStateChanged(yorv::platform::VideoPlayer::State state)
{
    // Any state other than playing counts as not playing, so the button then offers Play.
    // togglePlayPause() decides by this flag.
    m_isPlaying = state == yorv::platform::VideoPlayer::State::playing;
    m_playPause->setIcon(MediaIcons::icon(m_isPlaying ? MediaIcon::Pause : MediaIcon::Play, Qt::white, 30));
    m_playPause->setAccessibleName(m_isPlaying ? QStringLiteral("Pause") : QStringLiteral("Play"));
}

// Nothing while the length is not known (or not positive).
void VideoPreviewScreen::showDuration(qint64 durationMs)
{
    // A later report of zero or less hides a pill already shown. A length under one second is
    // positive, so it shows as 00:00:00.
    m_duration->setVisible(durationMs > 0);
    if (durationMs <= 0)
        return;
    m_duration->setText(formatDuration(durationMs));
    m_duration->setAccessibleName(QStringLiteral("Duration ") + m_duration->text());
    placeDuration();
}

// Only asks the player; the icon and m_isPlaying change when its stateChanged signal arrives, so
// the button shows what the player does and not what was asked.
void VideoPreviewScreen::togglePlayPause()
{
    if (m_isPlaying)
        m_player->pause();
    else
        m_player->play();
}

// Packs the three pages as functions, so the code that picks attachments can open one without
// knowing its class. Each call builds a new page, presents it and returns it as a plain widget.
AttachmentPreviews attachmentPreviewPages()
{
    AttachmentPreviews pages;
    pages.image = [](QWidget* context, QString path, AttachmentPreviews::Send send) -> QWidget* {
        auto* page = new ImagePreviewScreen(context, std::move(path), std::move(send));
        OverlayPage::present(page);
        return page;
    };
    pages.video = [](QWidget* context, VideoPreviewChoice choice, AttachmentPreviews::Send send) -> QWidget* {
        // No player is passed, so the page creates its own. The two sizes go along as they are,
        // and the sizes row appears only when both are set.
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
