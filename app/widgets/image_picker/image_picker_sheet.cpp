/*
 * Offers taking a photo, choosing one from the gallery and, on request, removing the current one,
 * in a sheet at the bottom of the window. The constructor fills the panel from top to bottom, with
 * header and subtitles in the titled style and bare entries otherwise. A click on an entry goes
 * through choose, which ends the sheet and emits the choice. Colours that follow the theme are set
 * in refreshIcons, which runs once at the start and again on each palette change.
 */
#include "widgets/image_picker/image_picker_sheet.h"

#include "services/media/camera_service.h"
#include "theme/app_theme.h"
#include "widgets/image_picker/line_icons.h"

#include <QEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int kPanelMaxWidth = 520;

} // namespace

ImagePickerSheet::ImagePickerSheet(QWidget* window, bool offerRemove, Style style)
    : ModalSheet(window, QStringLiteral("image_picker_sheet"), Placement::Bottom, kPanelMaxWidth)
{
    // m_titled is set before any entry is added, because addEntry reads it to pick the badge's
    // look.
    const bool titled = m_titled = style == Style::Titled;
    setAccessibleName(titled ? QStringLiteral("Profile Picture") : QStringLiteral("Change profile photo"));

    // The layout has to be on the panel before addHeader and addEntry run, since both fetch it
    // from there and append to it. The order of the calls is the order on screen.
    auto* layout = new QVBoxLayout(panel());
    layout->setContentsMargins(0, titled ? 0 : 12, 0, 16);
    layout->setSpacing(4);
    if (titled) {
        addHeader();
        m_takePhoto = addEntry(Choice::TakePhoto, QStringLiteral("Take Photo"),
                               QStringLiteral("Use camera to take a new photo"));
        m_gallery = addEntry(Choice::ChooseFromGallery, QStringLiteral("Choose from Gallery"),
                             QStringLiteral("Select from your photo library"));
        if (offerRemove)
            m_remove = addEntry(Choice::RemovePhoto, QStringLiteral("Remove Photo"),
                                QStringLiteral("Remove current profile picture"));
    } else {
        m_takePhoto = addEntry(Choice::TakePhoto, QStringLiteral("Camera"), QString());
        m_gallery = addEntry(Choice::ChooseFromGallery, QStringLiteral("Gallery"), QString());
        if (offerRemove)
            m_remove = addEntry(Choice::RemovePhoto, QStringLiteral("Remove Photo"), QString());
    }

    // Asked as the sheet opens, so that a camera plugged in since counts.
    if (!CameraService::hasCamera())
        markNoCamera();
    // Needs the badges and the close button that the calls above created.
    refreshIcons();
    place();
}

// Called after the entries exist, as it works on the Take Photo button and the text column
// addEntry kept for it. The entry stays visible but disabled, with the reason shown as a line of
// text, a tool tip and an accessible description.
void ImagePickerSheet::markNoCamera()
{
    m_takePhoto->setEnabled(false);
    // Drawn faded, as disabled controls are.
    auto* faded = new QGraphicsOpacityEffect(m_takePhoto);
    faded->setOpacity(0.5);
    m_takePhoto->setGraphicsEffect(faded);
    const QString note = QStringLiteral("No camera found");
    m_takePhoto->setToolTip(note);
    // With a subtitle the description reads "Use camera to take a new photo. No camera found"; in
    // the plain style it is just the note.
    m_takePhoto->setAccessibleDescription(m_takePhoto->accessibleDescription().isEmpty()
                                              ? note
                                              : m_takePhoto->accessibleDescription() + QStringLiteral(". ") + note);
    auto* label = new QLabel(note, m_takePhoto);
    label->setObjectName(QStringLiteral("take_photo_note"));
    label->setStyleSheet(QStringLiteral("color: palette(mid); background: transparent;"));
    // The mouse passes through the label to the button beneath, here as for the labels in
    // addEntry.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_takePhotoTexts->addWidget(label);
    // A QPushButton works out its size from its own text and icon, not from a layout placed inside
    // it, so the room for the extra line is added by hand.
    m_takePhoto->setMinimumHeight(m_takePhoto->minimumHeight() + label->sizeHint().height());
}

void ImagePickerSheet::addHeader()
{
    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 12, 8, 4);
    auto* title = new QLabel(QStringLiteral("Profile Picture"), panel());
    QFont font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.25);
    title->setFont(font);
    auto* close = new QPushButton(panel());
    close->setObjectName(QStringLiteral("sheet_close_button"));
    close->setAccessibleName(QStringLiteral("Close"));
    close->setToolTip(QStringLiteral("Close"));
    close->setFixedSize(36, 36);
    close->setIconSize(QSize(20, 20));
    m_close = close;
    close->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
    // Closing goes straight to dismiss and bypasses choose, so this click does not emit a choice
    // itself.
    connect(close, &QPushButton::clicked, this, &ImagePickerSheet::dismiss);
    header->addWidget(title, 1);
    header->addWidget(close);

    auto* divider = new QFrame(panel());
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background-color: palette(mid); border: none;"));
    // The cast relies on the constructor having given the panel a QVBoxLayout.
    auto* layout = static_cast<QVBoxLayout*>(panel()->layout());
    layout->addLayout(header);
    layout->addWidget(divider);
}

// The plain style has no close button and leaves m_badges empty, so there this changes nothing.
void ImagePickerSheet::refreshIcons()
{
    // The icon is an image drawn in a fixed colour, so it cannot follow the palette by itself and
    // has to be drawn anew.
    if (m_close)
        m_close->setIcon(lineIconImage(LineIcon::Close, palette().color(QPalette::WindowText), 20));
    // The onboarding sheet's symbols stand on the theme's container colours.
    const AppColorScheme colors = AppTheme::themeFor(AppTheme::brightnessOf(this)).colorScheme;
    for (const auto& [choice, badge] : std::as_const(m_badges)) {
        // Fill and ink are picked as a pair, which keeps each symbol on the container colour it
        // belongs to: primary for the camera, secondary for the gallery, error for removal.
        const auto [fill, ink] = choice == Choice::TakePhoto ? std::pair(colors.primaryContainer, colors.onPrimaryContainer)
                                 : choice == Choice::ChooseFromGallery
                                     ? std::pair(colors.secondaryContainer, colors.onSecondaryContainer)
                                     : std::pair(colors.errorContainer, colors.onErrorContainer);
        badge->setBackdropColour(fill);
        badge->setColour(ink);
    }
}

void ImagePickerSheet::changeEvent(QEvent* event)
{
    // A palette change is the signal that light and dark may have switched; other change events
    // leave the icons alone.
    if (event->type() == QEvent::PaletteChange)
        refreshIcons();
    QWidget::changeEvent(event);
}

// Builds one row: a push button without text of its own, holding a badge and a column of labels.
// The button is a child of the panel, and everything in the row is a child of the button, so they
// are destroyed together.
QPushButton* ImagePickerSheet::addEntry(Choice choice, const QString& title, const QString& subtitle)
{
    const bool destructive = choice == Choice::RemovePhoto;
    auto* entry = new QPushButton(panel());
    entry->setObjectName(choice == Choice::TakePhoto           ? QStringLiteral("take_photo_entry")
                         : choice == Choice::ChooseFromGallery ? QStringLiteral("choose_from_gallery_entry")
                                                               : QStringLiteral("remove_photo_entry"));
    entry->setAccessibleName(title);
    entry->setAccessibleDescription(subtitle);
    entry->setCursor(Qt::PointingHandCursor);
    // Room for one line of text, or for two with a subtitle. markNoCamera adds to this value
    // later.
    entry->setMinimumHeight(subtitle.isEmpty() ? 52 : 64);
    entry->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; border-radius: 0;"
                                        " text-align: left; padding: 0; }"
                                        "QPushButton:hover, QPushButton:focus { background-color: palette(alternate-base); }"));
    const LineIcon symbol = choice == Choice::TakePhoto           ? LineIcon::Camera
                            : choice == Choice::ChooseFromGallery ? LineIcon::Photo
                                                                  : LineIcon::Delete;
    auto* icon = new IconBadge(symbol, 40, entry);
    icon->setObjectName(entry->objectName() + QStringLiteral("_icon"));
    icon->setIconScale(0.55);
    // Titled badges get a solid circle here and their colours later from refreshIcons, which is
    // why they are remembered. Plain badges get a faint circle, and the one for removal turns red
    // at once.
    if (m_titled) {
        icon->setBackdrop(IconBadge::Backdrop::Circle, 1.0);
        m_badges.append({choice, icon});
    } else {
        icon->setBackdrop(IconBadge::Backdrop::Circle, destructive ? 0.12 : 0.1);
        if (destructive)
            icon->setColour(StateColours::kRed);
    }
    auto* titleLabel = new QLabel(title, entry);
    QFont font = titleLabel->font();
    font.setBold(true);
    titleLabel->setFont(font);
    const QString colour = destructive ? StateColours::kRed.name() : QStringLiteral("palette(window-text)");
    titleLabel->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour));
    titleLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(titleLabel);
    if (!subtitle.isEmpty()) {
        auto* subtitleLabel = new QLabel(subtitle, entry);
        subtitleLabel->setForegroundRole(QPalette::Mid);
        subtitleLabel->setStyleSheet(QStringLiteral("color: palette(mid); background: transparent;"));
        subtitleLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(subtitleLabel);
    }
    auto* row = new QHBoxLayout(entry);
    row->setContentsMargins(20, 8, 20, 8);
    row->setSpacing(16);
    row->addWidget(icon);
    row->addLayout(texts, 1);
    // Kept so that markNoCamera can put its note under the entry's other texts.
    if (choice == Choice::TakePhoto)
        m_takePhotoTexts = texts;
    // The lambda takes the choice by value, as the parameter is gone by the time of the click.
    // With this as context, the connection ends with the sheet.
    connect(entry, &QPushButton::clicked, this, [this, choice] { choose(choice); });
    static_cast<QVBoxLayout*>(panel()->layout())->addWidget(entry);
    return entry;
}

// The remove button is created only when the sheet was asked to offer it, so callers should allow
// for its absence.
QPushButton* ImagePickerSheet::entry(Choice choice) const
{
    switch (choice) {
    case Choice::TakePhoto: return m_takePhoto;
    case Choice::ChooseFromGallery: return m_gallery;
    case Choice::RemovePhoto: return m_remove;
    }
    return nullptr;
}

void ImagePickerSheet::choose(Choice choice)
{
    // The sheet is ended before the signal goes out, and only when end returns true, so a click
    // for which it returns false emits nothing.
    if (end())
        emit chosen(choice);
}

