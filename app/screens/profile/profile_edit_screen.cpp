/*
 * Shows the account's photo and names, and lets the photo be replaced or removed; the name fields
 * are read-only. A click on the photo opens the picker sheet. A picked file becomes a fitted copy,
 * held in m_picked and m_selectedImage until Save uploads it, whereas a confirmed removal goes to
 * the avatar service at once. Saving and removing share m_isSaving, so one excludes the other, and
 * m_pickGeneration outdates a preparation that a later pick or dropPicked has overtaken. The
 * coroutines keep a QPointer to the screen and test it before using members after a wait.
 */
#include "screens/profile/profile_edit_screen.h"

#include "screens/home/home_widgets.h"
#include "screens/home/responsive_navigation.h"
#include "services/avatars/avatar_contacts.h"
#include "services/avatars/avatar_refresh_notifier.h"
#include "services/avatars/avatar_service.h"
#include "services/avatars/avatar_sync.h"
#include "theme/app_theme.h"
#include "theme/button_style.h"
#include "utils/failure_text.h"
#include "utils/logger.h"
#include "widgets/avatar/user_avatar.h"
#include "widgets/engine_binding.h"
#include "widgets/image_picker/image_picker_sheet.h"
#include "widgets/image_picker/line_icons.h"
#include "widgets/image_picker/message_bar.h"
#include "widgets/image_picker/picked_image.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include "backend/supabase_client.h"

#include <QAction>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <chrono>
#include <stdexcept>

namespace {

constexpr int kPhotoRadius = 60;
constexpr int kBadgeSide = 36;
constexpr int kSpinnerSide = 32;
constexpr int kSaveSpinnerSide = 18;
constexpr std::chrono::milliseconds kSnackShown{4000};

// The pixmap has 40 pixels a side at a device pixel ratio of 2, so the painter works in 20 by 20
// units. The 18 unit icon at (1, 1) thus leaves a margin of one unit all round.
QIcon lineIcon(LineIcon icon, const QColor& colour)
{
    QPixmap pixmap(QSize(40, 40));
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paintLineIcon(painter, icon, QRectF(1, 1, 18, 18), colour);
    return QIcon(pixmap);
}

// A head over shoulders, for the display name.
QIcon personIcon(const QColor& colour)
{
    QPixmap pixmap(QSize(40, 40));
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 1.6));
    painter.setBrush(Qt::NoBrush);
    // Head and shoulders share the centre line x = 10. The head ends at y = 9.5, and the curve,
    // running from 3.5 to 16.5 with control points at 11.5, peaks at y = 13, which leaves a gap
    // between the two.
    painter.drawEllipse(QRectF(6.5, 2.5, 7, 7));
    QPainterPath shoulders;
    shoulders.moveTo(3.5, 17.5);
    shoulders.cubicTo(3.5, 11.5, 16.5, 11.5, 16.5, 17.5);
    painter.drawPath(shoulders);
    return QIcon(pixmap);
}

QIcon textIcon(const QString& text, const QColor& colour, const QFont& base)
{
    QPixmap pixmap(QSize(40, 40));
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = base;
    // The size is set in the icon's own 20 unit space, so the symbol stays the same whatever size
    // the base font has; only its family and style carry over.
    font.setPixelSize(16);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(QRectF(0, 0, 20, 20), Qt::AlignCenter, text);
    return QIcon(pixmap);
}

// A small modal question with a safe and a destructive answer; the answer
// arrives through the callback, without a nested event loop.
QDialog* askQuestion(QWidget* context, const QString& title, const QString& text, const QString& safe,
                     const QString& destructive, const char* objectName, std::function<void(bool)> answered)
{
    auto* dialog = new QDialog(context->window());
    dialog->setObjectName(QString::fromLatin1(objectName));
    dialog->setWindowTitle(title);
    dialog->setAccessibleName(title);
    // The dialog deletes itself when it closes, so the returned pointer is good only while the
    // question is open. Its parent is the window, not the asking widget, so it can outlive that
    // widget and callbacks must check for this.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    dialog->setMinimumWidth(340);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(12);
    auto* heading = new QLabel(title, dialog);
    QFont font = heading->font();
    font.setPixelSize(20);
    font.setBold(true);
    heading->setFont(font);
    column->addWidget(heading);
    auto* body = new QLabel(text, dialog);
    body->setWordWrap(true);
    column->addWidget(body);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    const AppColorScheme& colors = colorsOf(context);
    auto* no = new QPushButton(safe, dialog);
    // The two buttons are named after the dialog: "remove_photo_dialog" gives
    // "remove_photo_dialog_no" and "remove_photo_dialog_yes".
    no->setObjectName(QString::fromLatin1(objectName) + QStringLiteral("_no"));
    styleAsTextButton(no);
    auto* yes = new QPushButton(destructive, dialog);
    yes->setObjectName(QString::fromLatin1(objectName) + QStringLiteral("_yes"));
    yes->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #FFFFFF; }").arg(colors.errorFill.name()));
    buttons->addWidget(no);
    buttons->addWidget(yes);
    column->addLayout(buttons);
    QObject::connect(no, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(yes, &QPushButton::clicked, dialog, &QDialog::accept);
    // Connected to finished rather than to the buttons, so Escape and the window's close button
    // also arrive, as false. The callback is copied into the connection because this function
    // returns before the answer comes.
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [answered](int result) { answered(result == QDialog::Accepted); });
    dialog->open();
    return dialog;
}

// The filled circle under the camera badge, in a ring of the surface colour;
// a widget of its own so that it lies over the photo, not under it.
class BadgeDisc final : public QWidget {
public:
    // Lets clicks fall through to the photo, which handles them for its whole area.
    explicit BadgeDisc(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
    void setFill(const QColor& fill)
    {
        m_fill = fill;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(colorsOf(this).surface, 2));
        // Until setFill has been called with a valid colour, the disc uses the theme's primary
        // colour.
        painter.setBrush(m_fill.isValid() ? m_fill : colorsOf(this).primary);
        // A pen 2 wide reaches 1 to each side of its outline, so the circle is inset by 1 to keep
        // the ring from being cut off at the widget's edge.
        painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }

private:
    QColor m_fill;
};

// Darkens the round photo while a chosen file is prepared, with a white
// turning ring in the middle.
class PhotoVeil final : public QWidget {
public:
    explicit PhotoVeil(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAccessibleName(QStringLiteral("Preparing photo"));
        auto* spinner = new BusySpinner(kSpinnerSide, this);
        spinner->setColour(Qt::white);
        // Centred by the parent's size, as the veil has not been given its own geometry yet. The
        // parent must have its final size by now: with 120 a side the spinner lands at (120 - 32)
        // / 2 = 44.
        spinner->move((parent->width() - kSpinnerSide) / 2, (parent->height() - kSpinnerSide) / 2);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 90));
        painter.drawEllipse(QRectF(rect()));
    }
};

} // namespace

// The round photo: the picked file, else the account's avatar, else the
// logo; a camera badge at its bottom right. A click asks for a photo.
class ProfilePhoto final : public QWidget {
    Q_OBJECT
public:
    explicit ProfilePhoto(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("profile_photo"));
        setAccessibleName(QStringLiteral("Profile photo"));
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        // Set before the children are made, since their positions are worked out from width() and
        // height(). With a side of 120, the 36 pixel disc and badge start at 84 and fill the lower
        // right corner.
        setFixedSize(2 * kPhotoRadius, 2 * kPhotoRadius);
        m_disc = new BadgeDisc(this);
        m_disc->setGeometry(width() - kBadgeSide, height() - kBadgeSide, kBadgeSide, kBadgeSide);
        m_badge = new IconBadge(LineIcon::Camera, kBadgeSide, this);
        m_badge->setIconScale(0.5);
        m_badge->move(width() - kBadgeSide, height() - kBadgeSide);
        m_badge->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_veil = new PhotoVeil(this);
        m_veil->setGeometry(rect());
        m_veil->hide();
    }

    // The avatar widget is made on the first call and reused after that, with setUser switching
    // the account. From then on the logo is no longer painted, because m_hasAccount stays set.
    void showAccount(const QString& userId, const QString& username)
    {
        if (!m_avatar) {
            UserAvatar::Options options;
            options.userId = userId;
            options.username = username;
            options.radius = kPhotoRadius;
            options.enableCaching = false;
            options.cacheKey = avatarRefreshProvider().mark(userId);
            options.place = QStringLiteral("profile_edit");
            m_avatar = new UserAvatar(options, this);
            m_avatar->setObjectName(QStringLiteral("profile_edit_avatar"));
            // Without this the avatar, which covers the whole photo, would take the clicks meant
            // for it.
            m_avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
            m_avatar->lower();
            // The notifier reports every user's change, so the id is compared with the one shown
            // here. The avatar is the connection's context and also a child of this widget, so
            // both pointers are valid while the slot can run.
            connect(&avatarRefreshProvider(), &AvatarRefreshNotifier::changed, m_avatar, [this](const QString& id) {
                if (id == m_avatar->options().userId)
                    m_avatar->setCacheKey(avatarRefreshProvider().mark(id));
            });
        }
        m_avatar->setUser(userId, username);
        m_hasAccount = true;
        refreshShown();
    }

    // The picked photo, already decoded; a null image shows the account's
    // avatar again.
    void showPicked(QImage picture)
    {
        m_picked = std::move(picture);
        refreshShown();
    }

    // A chosen file is being read and fitted: a veil with a turning ring.
    void setPreparing(bool preparing)
    {
        m_preparing = preparing;
        m_veil->setVisible(preparing);
        m_veil->raise();
    }

    // A null m_picked is the one sign that no photo is picked; the painting and the avatar's
    // visibility go by it too.
    bool isShowingPicked() const { return !m_picked.isNull(); }
    // The account's own picture is on screen (it may show from the cache
    // before its address is read).
    bool isShowingAccountPicture() const { return m_avatar && m_picked.isNull() && m_avatar->isShowingPicture(); }
    bool isPreparing() const { return m_preparing; }
    void setBadgeColour(const QColor& background, const QColor& symbol)
    {
        m_badge->setColour(symbol);
        m_disc->setFill(background);
        update();
    }

signals:
    // This Q_OBJECT class is defined in a .cpp file, so its signal links only through the .moc
    // include at the end of the file.
    void clicked();

protected:
    // Paints the picked photo, or before an account is known a tinted disc with the logo. In the
    // remaining case nothing is drawn here, because the child avatar covers the area. The logo is
    // inset by 24 on each side, so 72 of the 120 pixels remain for it; if it cannot be loaded, the
    // plain disc stays.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF circle(0, 0, width(), height());
        if (!m_picked.isNull()) {
            AvatarPictures::paint(painter, circle, m_picked, AvatarPictures::State::Picture, QString(), QString());
        } else if (!m_hasAccount) {
            QColor tint = colorsOf(this).primary;
            tint.setAlphaF(0.12);
            painter.setPen(Qt::NoPen);
            painter.setBrush(tint);
            painter.drawEllipse(circle);
            const QPixmap logo(EngineBinding::assetPath(AppTheme::getLogoAsset(this)));
            if (!logo.isNull())
                painter.drawPixmap(circle.adjusted(24, 24, -24, -24), logo, QRectF(logo.rect()));
        }
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // Releasing outside the widget cancels the click. The test uses the square rectangle, so
        // the corners beside the round photo count as well.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            emit clicked();
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        // Gives the keyboard the same action as a click, which the strong focus policy makes
        // reachable by Tab. Other keys go to the base class so that parents can still handle them.
        if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            emit clicked();
        else
            QWidget::keyPressEvent(event);
    }

private:
    // Brings the layers in line with the state. The avatar is hidden while a picked photo is
    // shown, since as a child it would cover what paintEvent draws. The raising order matters:
    // disc, then the camera symbol on it, then the veil above everything.
    void refreshShown()
    {
        if (m_avatar)
            m_avatar->setVisible(m_hasAccount && m_picked.isNull());
        m_disc->raise();
        m_badge->raise();
        m_veil->raise();
        update();
    }

    UserAvatar* m_avatar = nullptr;
    BadgeDisc* m_disc = nullptr;
    IconBadge* m_badge = nullptr;
    PhotoVeil* m_veil = nullptr;
    QImage m_picked;
    bool m_hasAccount = false;
    bool m_preparing = false;
};

ProfileEditScreen::ProfileEditScreen(std::shared_ptr<AvatarService> avatarService, YorvAuthProvider* auth,
                                     QWidget* parent)
    : QWidget(parent)
    , m_avatarService(avatarService ? std::move(avatarService) : std::make_shared<AvatarService>())
    , m_auth(auth)
    , m_pick(&ImagePickerWidget::platformPick)
{
    // A null avatarService was replaced by a new one above, so later code uses it unchecked. A
    // null auth is allowed and makes loadUserData ask currentUserProvider() instead.
    setObjectName(QStringLiteral("profile_edit_screen"));
    setWindowTitle(QStringLiteral("Edit Profile"));
    setAccessibleName(QStringLiteral("Edit Profile"));
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new AppBar(QStringLiteral("Edit Profile"), this);
    QFont titleFont = bar->titleLabel()->font();
    titleFont.setBold(true);
    bar->titleLabel()->setFont(titleFont);
    m_save = new QPushButton(QStringLiteral("Save"), bar);
    m_save->setObjectName(QStringLiteral("profile_save"));
    m_save->setAccessibleName(QStringLiteral("Save"));
    m_save->setMinimumWidth(72);
    // A child of the button, so it lies on top of it and is disabled and hidden along with it;
    // refresh() shows and centres it.
    m_saving = new BusySpinner(kSaveSpinnerSide, m_save);
    m_saving->setColour(Qt::white);
    m_saving->hide();
    connect(m_save, &QPushButton::clicked, this, [this] { saveProfile(); });
    bar->addAction(m_save);
    layout->addWidget(bar);

    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("profile_edit_content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    m_photo = new ProfilePhoto(content);
    connect(m_photo, &ProfilePhoto::clicked, this, &ProfileEditScreen::openPhotoSheet);
    column->addWidget(m_photo, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    column->addWidget(buildField(QStringLiteral("Display Name"), QStringLiteral("profile_display_name"), &m_displayName,
                                 QStringLiteral("person")));
    column->addWidget(buildField(QStringLiteral("Username"), QStringLiteral("profile_username"), &m_username,
                                 QStringLiteral("@")));
    column->addStretch(1);
    layout->addWidget(content, 1);

    // These three run last because they use the finished widgets. loadUserData in particular
    // starts at once and fills the fields and the photo before its first wait, that is, still
    // inside this constructor.
    refreshColors();
    refresh();
    loadUserData();
}

ProfileEditScreen::~ProfileEditScreen() = default;

// Builds a caption over a read-only field and returns the box holding both; the box has no parent
// until the caller adds it to a layout. The field is also handed back through the pointer
// argument, and the caption is remembered for refreshColors.
QWidget* ProfileEditScreen::buildField(const QString& label, const QString& objectName, QLineEdit** field,
                                       const QString& leading)
{
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* caption = new QLabel(label, box);
    m_fieldLabels.append(caption);
    column->addWidget(caption);
    auto* edit = new QLineEdit(box);
    edit->setObjectName(objectName);
    edit->setAccessibleName(label);
    edit->setReadOnly(true);
    edit->setMinimumHeight(44);
    // Remembers which symbol belongs in front, "@" or the person, so that refreshColors can redraw
    // it in a new colour.
    edit->setProperty("yorvLeading", leading);
    // The icons are set with the colours; the actions are made once, as a
    // theme change must not add widgets while the style is re-applied.
    edit->addAction(QIcon(), QLineEdit::LeadingPosition)->setObjectName(QStringLiteral("leading_icon"));
    edit->addAction(QIcon(), QLineEdit::TrailingPosition)->setObjectName(QStringLiteral("lock_icon"));
    // Ties the caption to its field, for assistive technology as well as for shortcuts.
    caption->setBuddy(edit);
    column->addWidget(edit);
    *field = edit;
    return box;
}

// Applies the current theme to widgets whose colours are fixed in style sheets or drawn into
// icons, and which would otherwise keep the old ones. It can run any number of times, as it
// replaces values and adds nothing.
void ProfileEditScreen::refreshColors()
{
    const AppColorScheme& colors = colorsOf(this);
    for (QLineEdit* edit : {m_displayName, m_username}) {
        const QString leading = edit->property("yorvLeading").toString();
        // The actions are found by the names given in buildField; one with another name is left
        // alone.
        for (QAction* action : edit->actions()) {
            if (action->objectName() == QLatin1String("leading_icon"))
                action->setIcon(leading == QLatin1String("@") ? textIcon(QStringLiteral("@"), colors.outline, font())
                                                              : personIcon(colors.outline));
            else if (action->objectName() == QLatin1String("lock_icon"))
                action->setIcon(lineIcon(LineIcon::Lock, colors.outline));
        }
        edit->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; border-radius: 8px;"
                                           " padding: 0 8px; font-size: 15px; }")
                                .arg(colors.surfaceContainerHighest.name(), colors.onSurface.name()));
    }
    for (QLabel* caption : std::as_const(m_fieldLabels))
        caption->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 13px; }").arg(colors.secondaryText.name()));
    m_photo->setBadgeColour(colors.primary, colors.onPrimary);
    m_save->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 8px; padding: 6px 14px;"
                                         " font-weight: 600; } QPushButton:disabled { background: %3; }")
                              .arg(colors.primary.name(), colors.onPrimary.name(), colors.outline.name()));
}

void ProfileEditScreen::changeEvent(QEvent* event)
{
    // A palette change is taken as the sign of a new theme. The m_save test skips events that
    // arrive before the constructor has made the button.
    if (event->type() == QEvent::PaletteChange && m_save)
        refreshColors();
    QWidget::changeEvent(event);
}

bool ProfileEditScreen::isShowingPickedPhoto() const
{
    return m_photo->isShowingPicked();
}

bool ProfileEditScreen::isPreparingPick() const
{
    return m_photo->isPreparing();
}

QString ProfileEditScreen::displayNameText() const
{
    return m_displayName->text();
}

QString ProfileEditScreen::usernameText() const
{
    return m_username->text();
}

// Derives the Save button from m_hasChanges and m_isSaving, so it has to be called after either of
// them changes. While busy, the button is disabled and its text gives way to the spinner.
void ProfileEditScreen::refresh()
{
    m_save->setVisible(m_hasChanges);
    m_save->setEnabled(!m_isSaving);
    m_save->setText(m_isSaving ? QString() : QStringLiteral("Save"));
    m_saving->setVisible(m_isSaving);
    // Worked out anew each time, as the button's width can change: in a button 72 wide the 18
    // pixel spinner starts at 27.
    if (m_isSaving)
        m_saving->move((m_save->width() - m_saving->width()) / 2, (m_save->height() - m_saving->height()) / 2);
}

// Fills the names and the avatar from the signed-in user first, then waits for the address of the
// picture. The address is not needed to show the avatar; here it helps openPhotoSheet decide
// whether to offer removal.
QCoro::Task<void> ProfileEditScreen::loadUserData()
{
    QPointer<ProfileEditScreen> self(this);
    std::optional<AuthUser> user;
    try {
        // A std::exception while reading the user counts as nobody being signed in: the fields
        // stay as they are and userDataLoaded is still emitted.
        user = m_auth ? m_auth->currentUser() : currentUserProvider();
    } catch (const std::exception&) {
    }
    if (!user) {
        emit userDataLoaded();
        co_return;
    }
    m_userId = user->id;
    m_displayName->setText(user->username);
    m_username->setText(user->username);
    m_photo->showAccount(user->id, user->username);
    // A shared pointer of its own keeps the service alive through the wait, even if the screen is
    // destroyed meanwhile.
    auto service = m_avatarService;
    try {
        const std::optional<QString> address = co_await service->getUserAvatarUrl(user->id);
        if (!self)
            co_return;
        m_currentAvatarUrl = address;
    } catch (...) {
        // A failed read leaves m_currentAvatarUrl unset and is not shown to the user; loading
        // still counts as finished.
        Logger::error(QStringLiteral("❌ Failed to load user avatar: ") + failureText(std::current_exception()));
    }
    if (self)
        emit userDataLoaded();
}

void ProfileEditScreen::openPhotoSheet()
{
    // No new photo can be chosen during an upload or a removal, as both end by dropping the picked
    // one when they succeed.
    if (m_isSaving)
        return;
    // Whatever photo shows can be removed, even while its address is still
    // being read (the removal reads it again).
    const bool offerRemove = m_selectedImage.has_value() || (m_currentAvatarUrl && !m_currentAvatarUrl->isEmpty())
                             || m_photo->isShowingAccountPicture();
    auto* sheet = new ImagePickerSheet(window(), offerRemove, ImagePickerSheet::Style::Sources);
    sheet->setObjectName(QStringLiteral("profile_photo_sheet"));
    sheet->setOwner(this);
    QPointer<ProfileEditScreen> self(this);
    // The sheet only reports a choice. Camera and gallery differ just in the source given to
    // pickImage, while removal asks for confirmation first.
    connect(sheet, &ImagePickerSheet::chosen, this, [self](ImagePickerSheet::Choice choice) {
        if (!self)
            return;
        switch (choice) {
        case ImagePickerSheet::Choice::TakePhoto: self->pickImage(ImageSource::Camera); break;
        case ImagePickerSheet::Choice::ChooseFromGallery: self->pickImage(ImageSource::Gallery); break;
        case ImagePickerSheet::Choice::RemovePhoto: self->showRemoveAvatarDialog(); break;
        }
    });
    sheet->show();
}

// Waits for a file, then for its fitted copy, and only then replaces the picked photo. Nothing is
// uploaded here; setting m_hasChanges makes refresh() show the Save button.
QCoro::Task<void> ProfileEditScreen::pickImage(ImageSource source)
{
    QPointer<ProfileEditScreen> self(this);
    // A copy held by the coroutine, so that the function being awaited does not vanish with the
    // screen.
    auto pick = m_pick;
    QString failure;
    try {
        const std::optional<QString> file = co_await pick(this, source);
        // No file means the picker was cancelled: this ends silently, with the earlier photo and
        // changes intact.
        if (!self || !file)
            co_return;
        // Only a picture within the limits is taken, as a fitted copy; the
        // current photo stays otherwise.
        const quint64 generation = ++m_pickGeneration;
        m_photo->setPreparing(true);
        // The last argument comes to 360, three times the photo's 120 pixel diameter.
        const PreparedPick prepared = co_await preparePick(*file, kPickMaxSide, kPickQuality, 3 * 2 * kPhotoRadius);
        // An overtaken preparation leaves without touching the veil. If pick 1 finishes while pick
        // 2 is being prepared, 1 is not 2, and the veil now belongs to the second.
        if (!self || generation != m_pickGeneration)
            co_return;
        // Lifted before the result is examined, so a rejected file does not leave the photo
        // darkened.
        m_photo->setPreparing(false);
        if (!prepared.ok())
            throw std::runtime_error(prepared.error.toStdString());
        // m_picked is kept along with the path because it owns the prepared image that the path
        // and the preview are taken from.
        m_picked = prepared.image;
        m_selectedImage = m_picked->path();
        m_hasChanges = true;
        m_photo->showPicked(m_picked->preview());
        refresh();
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    if (self && !failure.isEmpty())
        postMessage(QStringLiteral("Error selecting image: ") + failure, StateColours::kRed);
}

// The dialog belongs to the window and may still be open when this screen is gone, hence the
// guarded pointer. Any answer but "Remove" changes nothing.
QDialog* ProfileEditScreen::showRemoveAvatarDialog()
{
    QPointer<ProfileEditScreen> self(this);
    return askQuestion(this, QStringLiteral("Remove Profile Photo"),
                       QStringLiteral("Are you sure you want to remove your profile photo?"), QStringLiteral("Cancel"),
                       QStringLiteral("Remove"), "remove_photo_dialog", [self](bool yes) {
                           if (yes && self)
                               self->removeAvatarImmediately();
                       });
}

// Removes the account's photo without waiting for Save, and on success drops an unsaved pick too.
// With nobody signed in, or while another save or removal runs, it returns without emitting
// removalFinished.
QCoro::Task<void> ProfileEditScreen::removeAvatarImmediately()
{
    const QString userId = AvatarContacts::signedInUserId(nullptr);
    if (userId.isEmpty() || m_isSaving)
        co_return;
    QPointer<ProfileEditScreen> self(this);
    auto service = m_avatarService;
    m_isSaving = true;
    refresh();
    bool removed = false;
    try {
        Logger::info(QStringLiteral("🗑️ Removing avatar immediately..."));
        // A false result is turned into an exception, so that both kinds of failure take the one
        // path that logs and reports them.
        if (!co_await service->removeAvatar(userId))
            throw std::runtime_error("Failed to remove avatar");
        Logger::info(QStringLiteral("✅ Avatar removed successfully"));
        // The decoded copies show a picture that no longer exists: dropped at
        // once, so no view keeps it on screen while it looks again.
        avatarRefreshProvider().replacePicture(userId);
        // Outside the check for self, because other views show this avatar too and must learn of
        // the removal even when this screen has closed.
        avatarRefreshProvider().refreshAvatar(userId);
        removed = true;
        if (self) {
            // After a failure these lines are skipped, so the address, a picked photo and its
            // unsaved state stay as they were.
            m_currentAvatarUrl.reset();
            dropPicked();
            m_hasChanges = false;
            postMessage(QStringLiteral("Profile photo removed successfully"), StateColours::kGreen);
        }
    } catch (...) {
        const QString failure = QStringLiteral("Exception: ") + failureText(std::current_exception());
        Logger::error(QStringLiteral("❌ Failed to remove avatar: ") + failure);
        if (self)
            postMessage(QStringLiteral("Error removing photo: ") + failure, StateColours::kRed);
    }
    if (!self)
        co_return;
    // Reached after success and failure alike; without it the screen would refuse any further
    // pick, save or removal.
    m_isSaving = false;
    refresh();
    emit removalFinished(removed);
}

// Uploads the picked photo if there is one, tells the other views, and closes the screen on
// success. A failed upload keeps the picked photo and m_hasChanges, so Save can be pressed again.
QCoro::Task<void> ProfileEditScreen::saveProfile()
{
    if (m_isSaving)
        co_return;
    QPointer<ProfileEditScreen> self(this);
    auto service = m_avatarService;
    // The picked copy stays until the upload has cached it.
    const auto picked = m_picked;
    m_isSaving = true;
    refresh();
    bool saved = false;
    try {
        const QString userId = AvatarContacts::signedInUserId(nullptr);
        if (userId.isEmpty())
            throw std::runtime_error("No authenticated user");
        Logger::info(QStringLiteral("💾 Saving profile changes..."));
        if (m_selectedImage) {
            // The new picture is uploaded and recorded first; the upload then
            // removes the old object, so a failed upload keeps the old photo.
            Logger::info(QStringLiteral("📸 Uploading new avatar..."));
            const std::optional<QString> address = co_await service->uploadAndSetAvatar(*m_selectedImage, userId);
            // The service may also report failure by returning no address; throwing here keeps the
            // success steps below from running.
            if (!address)
                throw std::runtime_error("Failed to upload avatar");
            Logger::info(QStringLiteral("✅ Avatar uploaded successfully"));
            if (self) {
                // Done as soon as the upload has succeeded, so the photo turns from the local
                // preview back to the account's avatar, which is refreshed next.
                m_currentAvatarUrl = address;
                dropPicked();
            }
            Logger::info(QStringLiteral("🎨 Forcing immediate UI refresh for own avatar change"));
            // Runs whether or not the screen still exists, as the avatar appears elsewhere too. It
            // uses only locals and shared objects.
            co_await AvatarSync::instance()->refreshUserAvatarUI(userId);
            avatarRefreshProvider().refreshAvatar(userId);
        }
        // Also reached without a picked photo, in which case there is nothing to upload and the
        // save simply succeeds.
        saved = true;
        if (self) {
            m_hasChanges = false;
            postMessage(QStringLiteral("Profile updated successfully"), StateColours::kGreen);
        }
    } catch (...) {
        const QString failure = QStringLiteral("Exception: ") + failureText(std::current_exception());
        Logger::error(QStringLiteral("❌ Profile save failed: ") + failure);
        if (self)
            postMessage(QStringLiteral("Error updating profile: ") + failure, StateColours::kRed);
    }
    if (!self)
        co_return;
    m_isSaving = false;
    // Ends the busy look before saveFinished is emitted, so listeners find the screen in its final
    // state. Closing comes last because the screen may not survive it.
    refresh();
    emit saveFinished(saved);
    if (saved)
        ResponsiveNavigation::close(this);
}

// Forgets the picked photo and goes back to the account's avatar. Raising the generation makes a
// preparation still under way discard its result; as that one then leaves the veil alone, it has
// to be lifted here. m_hasChanges is left to the callers.
void ProfileEditScreen::dropPicked()
{
    ++m_pickGeneration;
    m_photo->setPreparing(false);
    m_photo->showPicked(QImage());
    m_selectedImage.reset();
    m_picked.reset();
}

// Returns true when the caller may leave at once. With unsaved changes it returns false straight
// away and asks; if the answer is "Discard", the screen closes itself later and the caller has
// nothing more to do.
bool ProfileEditScreen::requestLeave()
{
    if (!m_hasChanges)
        return true;
    QPointer<ProfileEditScreen> self(this);
    askQuestion(this, QStringLiteral("Discard Changes?"),
                QStringLiteral("You have unsaved changes. Are you sure you want to leave?"), QStringLiteral("Stay"),
                QStringLiteral("Discard"), "discard_changes_dialog", [self](bool yes) {
                    if (!yes || !self)
                        return;
                    // Cleared before closing, so that another requestLeave during the close
                    // returns true and does not ask again.
                    self->m_hasChanges = false;
                    ResponsiveNavigation::close(self);
                });
    return false;
}

void ProfileEditScreen::postMessage(const QString& text, const QColor& colour)
{
    // Over the main window, so that the message outlives a closing dialog.
    QWidget* host = window();
    // A screen shown in a dialog has the dialog as its window, and the message then goes to the
    // window of the dialog's parent. A top-level window without a parent is used as it is.
    if (host->parentWidget())
        host = host->parentWidget()->window();
    MessageBar::post(host, text, colour, kSnackShown);
}

#include "profile_edit_screen.moc"
