/*
 * Builds the settings page, a scrolling column with a profile card, theme and About entries and a
 * Sign Out button, and runs what they start. The constructor creates the widgets, connects the
 * account, theme and avatar signals, then fills the page through refreshCard and refreshColors;
 * later signals and palette changes come back to the same refresh methods. Dialogs open without
 * blocking, and their buttons carry the work on through lambdas. Signing out is a coroutine that
 * may outlast the screen, so it works through guarded pointers and emits signOutFinished only
 * while the screen still exists.
 */
#include "screens/settings/settings_screen.h"

#include "services/avatars/avatar_refresh_notifier.h"
#include "services/notifications/notification_service.h"

#include "screens/home/home_widgets.h"
#include "screens/home/responsive_navigation.h"
#include "screens/settings/settings_tile.h"
#include "services/notifications/notification_service.h"
#include "theme/button_style.h"
#include "theme/theme_providers.h"
#include "utils/failure_text.h"
#include "utils/logger.h"
#include "widgets/avatar/user_avatar_consumer.h"
#include "widgets/engine_binding.h"
#include "widgets/modal_sheet.h"
#include "yorv_login/providers/yorv_auth_provider.h"

#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>


namespace {

// Half the side of the logo avatar: the label and the disc painted into it are both 2 * 32 = 64
// logical pixels square.
constexpr int kAvatarRadius = 32;
constexpr int kThemeDialogWidth = 360;

// One maker for the whole process, shared by every settings screen. As a function-local static it
// is constructed on first use, so it can be set before any screen exists; until then it is empty
// and openProfileEdit does nothing.
SettingsScreen::ScreenMaker& profileEditMaker()
{
    static SettingsScreen::ScreenMaker maker;
    return maker;
}

// Forces plain text because QLabel otherwise guesses the format, and a display name that looks
// like markup would be rendered instead of shown as typed.
QLabel* plainLabel(const QString& text, QWidget* parent, int pixelSize, QFont::Weight weight = QFont::Normal)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    label->setFont(font);
    return label;
}

// Changes only the text colour and keeps the rest of the widget's palette. The colour is fixed at
// the time of the call, so labels that must follow a theme change are tinted again in
// refreshColors.
void tint(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

// A dialog that neither Escape nor the window's close button dismisses.
class BlockingDialog : public QDialog {
public:
    using QDialog::QDialog;
    // Escape reaches a dialog through reject(), so an empty override keeps it open. The owner
    // takes the dialog down by deleting it, as runSignOut does.
    void reject() override {}

protected:
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

// Parents the dialog to the top-level window, not to the screen, so it can outlive the screen that
// opened it. It deletes itself on closing: a returned pointer is good only while the dialog is
// open, and a caller that keeps it longer needs a QPointer.
QDialog* makeDialog(QWidget* parent, const QString& title, const char* objectName)
{
    auto* dialog = new QDialog(parent->window());
    dialog->setObjectName(QString::fromLatin1(objectName));
    dialog->setWindowTitle(title);
    dialog->setAccessibleName(title);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    return dialog;
}

QLabel* dialogTitle(const QString& text, QWidget* parent)
{
    return plainLabel(text, parent, 20, QFont::Bold);
}

// The theme tile needs some text even when the mode cannot be read, so an exception from the
// provider becomes the default label instead of leaving the constructor or refreshTheme.
QString themeText()
{
    try {
        return themeModeStringProvider().read();
    } catch (const std::exception&) {
        return QStringLiteral("System Default");
    }
}

// Clicks anywhere on the card open profile editing.
class ProfileCard : public QFrame {
public:
    ProfileCard(QWidget* parent, std::function<void()> onClick) : QFrame(parent), m_onClick(std::move(onClick)) {}

protected:
    // Acts on release, and only with the left button inside the card, so dragging off the card
    // before letting go cancels the click. Labels pass their mouse events up to here, while the
    // pencil button keeps its own, so one click does not open the editor twice. The base handler
    // runs after the callback, so the callback must not delete the card directly.
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (m_onClick && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_onClick();
        QFrame::mouseReleaseEvent(event);
    }

private:
    std::function<void()> m_onClick;
};

} // namespace

SettingsScreen::SettingsScreen(QWidget* parent, YorvAuthProvider* auth) : QWidget(parent)
{
    setObjectName(QStringLiteral("settings_screen"));
    setWindowTitle(QStringLiteral("Settings"));
    setAutoFillBackground(true);
    // Without an account state the page still opens: m_auth stays null, refreshCard shows the
    // unknown user, and signing out ends in a reported failure.
    try {
        m_auth = auth ? auth : &YorvAuthProvider::instance();
    } catch (const std::exception& error) {
        Logger::warning(QStringLiteral("⚠️ SETTINGS: No account state: ") + QString::fromUtf8(error.what()));
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_appBar = new AppBar(QStringLiteral("Settings"), this);
    layout->addWidget(m_appBar);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // On a wide window the entries keep a readable width in the middle
    // instead of stretching across it.
    auto* page = new QWidget(scroll);
    m_centring = new QHBoxLayout(page);
    m_centring->setContentsMargins(0, 0, 0, 0);
    m_centring->setSpacing(0);
    auto* content = m_content = new QWidget(page);
    content->setObjectName(QStringLiteral("settings_content"));
    m_centring->addWidget(content);
    // The page's margins centre the column; the bar's title follows its edge.
    page->installEventFilter(this);
    // eventFilter reads m_content and m_centring without a null check, so both are set before the
    // filters go in. Installing them before the page enters the scroll area lets the first resize
    // centre the column.
    content->installEventFilter(this);
    // The entries span the column, their icons at the edge; the card and
    // the section titles start there too.
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 8, 0, 24);
    column->setSpacing(8);
    auto* cardRow = new QHBoxLayout;
    cardRow->setContentsMargins(kEdge, 0, kEdge, 0);
    cardRow->addWidget(buildProfileCard());
    column->addLayout(cardRow);
    column->addSpacing(12);

    // The cast holds because _buildSettingsTile creates a SettingsTile behind its QWidget return
    // type; refreshTheme and themeSubtitle rely on it. If that method ever returns another type,
    // this line must change too.
    m_themeTile = static_cast<SettingsTile*>(
        _buildSettingsTile(HomeIcon::Palette, QStringLiteral("Theme"), [this] { _showThemeDialog(); }, themeText()));
    m_themeTile->setObjectName(QStringLiteral("settings_theme"));
    column->addWidget(_buildSettingsSection(QStringLiteral("Appearance"), {m_themeTile}));
    QWidget* about = _buildSettingsTile(HomeIcon::Info, QStringLiteral("About"), [this] { _showAboutDialog(); });
    about->setObjectName(QStringLiteral("settings_about"));
    column->addWidget(_buildSettingsSection(QStringLiteral("Support"), {about}));
    column->addSpacing(16);

    auto* signOut = m_signOut = new QPushButton(QStringLiteral("Sign Out"), content);
    signOut->setObjectName(QStringLiteral("settings_sign_out"));
    signOut->setAccessibleName(QStringLiteral("Sign Out"));
    signOut->setCursor(Qt::PointingHandCursor);
    signOut->setMinimumHeight(48);
    signOut->setMaximumWidth(kSignOutMaxWidth);
    connect(signOut, &QPushButton::clicked, this, [this] { _showSignOutDialog(); });
    // As wide as its bound allows, centred in the column.
    auto* signOutRow = new QHBoxLayout;
    signOutRow->addStretch(1);
    // The shares are 1 : 100 : 1, so a row 510 wide offers the button about 500. Whatever its
    // maximum width turns down goes to the two equal stretches, which keeps it centred.
    signOutRow->addWidget(signOut, 100);
    signOutRow->addStretch(1);
    column->addLayout(signOutRow);
    column->addStretch(1);
    scroll->setWidget(page);
    layout->addWidget(scroll, 1);

    // All three connections name this screen as receiver, so Qt drops them when it is destroyed
    // even though the senders live on.
    if (m_auth)
        connect(m_auth, &YorvAuthProvider::changed, this, &SettingsScreen::refreshCard);
    connect(&themeModeStringProvider(), &ThemeModeStringProvider::changed, this, &SettingsScreen::refreshTheme);
    connect(&avatarRefreshProvider(), &AvatarRefreshNotifier::changed, this, &SettingsScreen::refreshCard);
    // The signals above report only later changes, so the first fill is done by hand, once every
    // widget that the two methods touch exists.
    refreshCard();
    refreshColors();
}

SettingsScreen::~SettingsScreen() = default;

// Works in two steps. A resized page gets new side margins, which makes the layout move or resize
// the content; that second event then aligns the app bar title with the content's edge. Events are
// only observed here, never swallowed.
bool SettingsScreen::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_content->parentWidget() && event->type() == QEvent::Resize) {
        // Splits the spare width evenly: a page 200 pixels wider than kContentMaxWidth gets 100 on
        // each side. A narrower page would give a negative margin, so it is held at 0 and the
        // content fills the page.
        const int side = std::max(0, (m_content->parentWidget()->width() - kContentMaxWidth) / 2);
        m_centring->setContentsMargins(side, 0, side, 0);
    } else if (watched == m_content && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        m_appBar->setTitleStart(m_content->mapTo(this, QPoint(0, 0)).x() + kEdge);
    }
    return QWidget::eventFilter(watched, event);
}

void SettingsScreen::changeEvent(QEvent* event)
{
    // A palette change can arrive while the constructor is still running. The sign-out button is
    // the last created of the widgets the two refresh methods use, so once it is set the others
    // exist as well. The card is refreshed too because the logo disc is painted in the theme's
    // primary colour.
    if (event->type() == QEvent::PaletteChange && m_signOut) {
        refreshColors();
        refreshCard();
    }
    QWidget::changeEvent(event);
}

void SettingsScreen::refreshColors()
{
    const AppColorScheme& colors = colorsOf(this);
    for (QLabel* title : std::as_const(m_sectionTitles))
        tint(title, colors.primary);
    // Inside the styled card a palette tint does not hold; a rule does.
    m_cardSubtitle->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(colors.secondaryText.name()));
    m_avatar->setBorderColor(colors.surfaceContainerHighest);
    const QColor error = colors.errorText;
    m_signOut->setIcon(HomeIcons::icon(HomeIcon::Logout, error, 20));
    // The single argument replaces both %1 markers, so text and border share the error colour. The
    // hover fill is a fixed value and does not follow the theme.
    m_signOut->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %1;"
                                            " border-radius: 8px; font-size: 15px; font-weight: 600; padding: 10px 16px; }"
                                            "QPushButton:hover { background: rgba(244, 67, 54, 0.08); }")
                                 .arg(error.name()));
}

// Applies to all settings screens, including those already open, because the maker is looked up at
// each click. Passing an empty maker turns profile editing off again.
void SettingsScreen::setProfileEditMaker(ScreenMaker maker)
{
    profileEditMaker() = std::move(maker);
}

QWidget* SettingsScreen::buildProfileCard()
{
    auto* card = new ProfileCard(this, [this] { openProfileEdit(); });
    card->setObjectName(QStringLiteral("settings_profile_card"));
    card->setProperty("yorvRole", QStringLiteral("card"));
    card->setAttribute(Qt::WA_StyledBackground, true);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(16);

    // The row holds two avatars, the logo for the unknown user and the photo for a signed-in one.
    // refreshCard shows one and hides the other.
    m_logoAvatar = new QLabel(card);
    m_logoAvatar->setFixedSize(2 * kAvatarRadius, 2 * kAvatarRadius);
    m_logoAvatar->setAccessibleName(QStringLiteral("yorv logo"));
    row->addWidget(m_logoAvatar);
    UserAvatarConsumer::Options options;
    options.radius = kAvatarRadius;
    options.showBorder = true;
    options.borderColor = colorsOf(this).surfaceContainerHighest;
    options.place = QStringLiteral("settings");
    m_avatar = new UserAvatarConsumer(options, card);
    row->addWidget(m_avatar);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addStretch(1);
    m_cardTitle = plainLabel(QString(), card, 18, QFont::Bold);
    m_cardTitle->setObjectName(QStringLiteral("settings_card_title"));
    texts->addWidget(m_cardTitle);
    m_cardSubtitle = plainLabel(QString(), card, 14);
    m_cardSubtitle->setObjectName(QStringLiteral("settings_card_subtitle"));
    texts->addWidget(m_cardSubtitle);
    texts->addStretch(1);
    row->addLayout(texts, 1);

    // The pencil shows in every state of the card; without profile editing
    // installed it does nothing, as a tap on the card does.
    auto* edit = new IconButton(HomeIcon::Edit, QStringLiteral("Edit profile"), card);
    edit->setObjectName(QStringLiteral("settings_edit_profile"));
    connect(edit, &QToolButton::clicked, this, &SettingsScreen::openProfileEdit);
    row->addWidget(edit);
    return card;
}

QString SettingsScreen::cardTitle() const
{
    return m_cardTitle->text();
}

QString SettingsScreen::cardSubtitle() const
{
    return m_cardSubtitle->text();
}

QString SettingsScreen::themeSubtitle() const
{
    return m_themeTile->subtitle().value_or(QString());
}

// Redraws the card from the current account state. It keeps nothing between calls, so any signal
// may trigger it and repeated calls do no harm.
void SettingsScreen::refreshCard()
{
    const std::optional<AuthUser> user = m_auth ? m_auth->currentUser() : std::nullopt;
    if (!user) {
        m_cardTitle->setText(QStringLiteral("Unknown User"));
        m_cardSubtitle->setText(QStringLiteral("@unknown"));
        const AppColorScheme& colors = colorsOf(this);
        const int side = 2 * kAvatarRadius;
        // Drawn at twice the logical size to stay sharp on dense screens: 128 × 128 real pixels
        // with a ratio of 2, so the painter still works in 64 × 64 coordinates.
        QPixmap circle(QSize(side, side) * 2);
        circle.setDevicePixelRatio(2);
        circle.fill(Qt::transparent);
        QPainter painter(&circle);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors.primary);
        painter.drawEllipse(QRectF(0, 0, side, side));
        // The logo that stands out on the primary colour.
        QPixmap logo(EngineBinding::assetPath(AppTheme::getLogoAsset(
            colors.brightness == Brightness::Light ? Brightness::Dark : Brightness::Light)));
        // The logo is inset by a fifth on each side: with a side of 64 it starts at 12.8 and is
        // 38.4 wide. If the image cannot be loaded, the plain disc remains.
        if (!logo.isNull())
            painter.drawPixmap(QRectF(side * 0.2, side * 0.2, side * 0.6, side * 0.6), logo, QRectF(logo.rect()));
        // Painting has to end before the pixmap is handed to the label, since a pixmap should not
        // be copied while a painter is active on it.
        painter.end();
        m_logoAvatar->setPixmap(circle);
        m_logoAvatar->show();
        m_avatar->hide();
        return;
    }
    // The first non-empty text wins: an empty name with the username "sam" gives the title "sam"
    // above "@sam". With both empty the title is "Unknown User" and the subtitle a bare "@".
    const QString title = !user->name.isEmpty() ? user->name
                          : !user->username.isEmpty() ? user->username
                                                      : QStringLiteral("Unknown User");
    m_cardTitle->setText(title);
    m_cardSubtitle->setText(QStringLiteral("@") + user->username);
    m_avatar->setUser(user->id, user->username);
    // The constructor connects the notifier's changed signal to this method, so the avatar is
    // given the user's current mark after every change.
    m_avatar->setCacheKey(avatarRefreshProvider().mark(user->id));
    m_avatar->show();
    m_logoAvatar->hide();
}

void SettingsScreen::refreshTheme()
{
    m_themeTile->setSubtitle(themeText());
}

void SettingsScreen::openProfileEdit()
{
    // The first pair of parentheses fetches the shared maker, the second runs it, so each opening
    // gets whatever the maker returns at that moment.
    if (profileEditMaker())
        ResponsiveNavigation::pushResponsive(this, profileEditMaker()());
}

// Remembers the title label in m_sectionTitles, the list refreshColors tints from. A section added
// after the constructor's refreshColors call would keep an untinted title until the next palette
// change.
QWidget* SettingsScreen::_buildSettingsSection(const QString& title, const QList<QWidget*>& entries)
{
    auto* section = new QWidget(this);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(0);
    auto* label = plainLabel(title, section, 14, QFont::Bold);
    label->setContentsMargins(kEdge, 8, 0, 6);
    m_sectionTitles.append(label);
    column->addWidget(label);
    for (QWidget* entry : entries) {
        entry->setParent(section);
        column->addWidget(entry);
    }
    return section;
}

QWidget* SettingsScreen::_buildSettingsTile(HomeIcon icon, const QString& title, std::function<void()> action,
                                            std::optional<QString> subtitle)
{
    auto* tile = new SettingsTile(icon, title, std::move(subtitle), this);
    // Calling an empty std::function throws, so a tile built without an action is made to ignore
    // clicks.
    connect(tile, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action)
            action();
    });
    return tile;
}

// Returns null when the theme cannot be read, and then no sheet is shown; callers have to check
// the result.
ModalSheet* SettingsScreen::_showThemeDialog()
{
    ThemeNotifier* notifier = nullptr;
    try {
        notifier = &themeNotifierProvider().read();
    } catch (const std::exception& error) {
        Logger::error(QStringLiteral("❌ SETTINGS: Theme unavailable: ") + QString::fromUtf8(error.what()));
        return nullptr;
    }
    const ThemeMode current = notifier->state();
    // A click outside the dialog, or Escape, closes it without a change.
    auto* dialog = new ModalSheet(this, QStringLiteral("theme_dialog"), ModalSheet::Placement::Centre, kThemeDialogWidth);
    dialog->setAccessibleName(QStringLiteral("Choose Theme"));
    dialog->setOwner(this);
    auto* column = new QVBoxLayout(dialog->panel());
    column->setContentsMargins(24, 20, 24, 16);
    column->addWidget(dialogTitle(QStringLiteral("Choose Theme"), dialog->panel()));
    column->addSpacing(8);
    const QList<std::pair<ThemeMode, QString>> modes{{ThemeMode::System, QStringLiteral("System Default")},
                                                     {ThemeMode::Light, QStringLiteral("Light")},
                                                     {ThemeMode::Dark, QStringLiteral("Dark")}};
    // The sheet stays open after this method returns, so the notifier is held by a guarded pointer
    // and checked again at the click.
    QPointer<ThemeNotifier> target(notifier);
    QRadioButton* chosenRow = nullptr;
    for (const auto& [mode, label] : modes) {
        auto* radio = new QRadioButton(label, dialog->panel());
        radio->setObjectName(QStringLiteral("theme_") + themeModeKeyText(mode));
        radio->setChecked(mode == current);
        radio->setMinimumHeight(40);
        if (mode == current)
            chosenRow = radio;
        const ThemeMode chosen = mode;
        // Connected to clicked, which setChecked does not emit, so marking the current mode above
        // stores nothing. Choosing the mode already in use still closes the sheet.
        connect(radio, &QRadioButton::clicked, dialog, [dialog, target, chosen] {
            if (target) {
                // QCoro starts the task at once and lets it run on after this handle goes, so the
                // sheet closes without waiting for the mode to be stored.
                QCoro::Task<void> storing = target->setThemeMode(chosen);
                Q_UNUSED(storing);
            }
            dialog->dismiss();
        });
        column->addWidget(radio);
    }
    dialog->present();
    // Starts the keyboard on the current mode. The pointer stays null if the current mode matches
    // none of the three rows.
    if (chosenRow)
        chosenRow->setFocus();
    return dialog;
}

QDialog* SettingsScreen::_showAboutDialog()
{
    QDialog* dialog = makeDialog(this, QStringLiteral("About"), "about_dialog");
    dialog->setMinimumWidth(340);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(6);
    column->addWidget(dialogTitle(QStringLiteral("About"), dialog));
    column->addSpacing(8);
    column->addWidget(plainLabel(QStringLiteral("yorv"), dialog, 16, QFont::Bold));
    column->addWidget(plainLabel(QStringLiteral("Private messaging, end-to-end encrypted."), dialog, 14));
    column->addSpacing(14);
    auto* closing = plainLabel(QStringLiteral("Only you and the people you talk to can read your messages."), dialog, 13);
    closing->setWordWrap(true);
    tint(closing, colorsOf(this).secondaryText);
    column->addWidget(closing);
    column->addSpacing(12);
    auto* close = new QPushButton(QStringLiteral("Close"), dialog);
    close->setObjectName(QStringLiteral("about_close"));
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    column->addWidget(close, 0, Qt::AlignRight);
    dialog->open();
    return dialog;
}

// Only asks; nothing is signed out until the confirm button is clicked. Cancel and Escape both end
// in reject() and leave the account alone.
QDialog* SettingsScreen::_showSignOutDialog()
{
    QDialog* dialog = makeDialog(this, QStringLiteral("Sign Out"), "sign_out_dialog");
    dialog->setMinimumWidth(340);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(12);
    column->addWidget(dialogTitle(QStringLiteral("Sign Out"), dialog));
    column->addWidget(plainLabel(QStringLiteral("Are you sure you want to sign out?"), dialog, 14));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    cancel->setObjectName(QStringLiteral("sign_out_cancel"));
    styleAsTextButton(cancel);
    const AppColorScheme& colors = colorsOf(this);
    auto* confirm = new QPushButton(QStringLiteral("Sign Out"), dialog);
    confirm->setObjectName(QStringLiteral("sign_out_confirm"));
    confirm->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #FFFFFF; }").arg(colors.errorFill.name()));
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QPointer<SettingsScreen> self(this);
    // The question closes before the progress dialog opens, so the two never stack. Deletion on
    // close is deferred, so the lambda can finish, and the screen is checked because the dialog
    // belongs to the window and may outlive it.
    connect(confirm, &QPushButton::clicked, dialog, [dialog, self] {
        dialog->accept();
        if (self) {
            QCoro::Task<void> running = self->signOut();
            Q_UNUSED(running);
        }
    });
    dialog->open();
    return dialog;
}

// Uses the screen's members only to start runSignOut and touches none after the wait, so the
// screen may be destroyed while signing out is under way.
QCoro::Task<void> SettingsScreen::signOut()
{
    QCoro::Task<void> running = runSignOut(QPointer<SettingsScreen>(this), m_auth);
    co_await std::move(running);
}

// Both pointers are taken by value, so they live in the coroutine's own frame and stay readable
// after each wait. The screen must exist at the call, since the progress dialog is opened over its
// window; after that either object may disappear.
QCoro::Task<void> SettingsScreen::runSignOut(QPointer<SettingsScreen> self, QPointer<YorvAuthProvider> auth)
{
    QPointer<QDialog> progress = new BlockingDialog(self->window());
    progress->setObjectName(QStringLiteral("signing_out_dialog"));
    progress->setAccessibleName(QStringLiteral("Signing out"));
    progress->setModal(true);
    progress->setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* row = new QHBoxLayout(progress);
    row->setContentsMargins(24, 20, 24, 20);
    row->setSpacing(16);
    row->addWidget(new BusyIndicator(28, progress));
    row->addWidget(plainLabel(QStringLiteral("Signing out..."), progress, 15));
    progress->open();

    // Stays empty on success. Every failure, thrown or reported by the account state, is turned
    // into text here, so the code after the try block has a single test to make.
    QString failure;
    try {
        // The device's push token goes before the account (on a desktop the
        // token cannot be read, which is only logged).
        const std::shared_ptr<NotificationService> notifications = NotificationService::instance();
        QCoro::Task<void> clearing = notifications->clearToken();
        co_await std::move(clearing);
        // Checked after the first wait because the account state may have been missing from the
        // start or destroyed meanwhile.
        if (!auth)
            throw std::runtime_error("No account state");
        QCoro::Task<void> signingOut = auth->signOut();
        co_await std::move(signingOut);
        // signOut can return without throwing and still leave the user signed in, so the state
        // itself is checked. The provider's own error text is preferred, with a general one as
        // fallback.
        if (auth && auth->isAuthenticated())
            failure = auth->error().value_or(QStringLiteral("Failed to sign out"));
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    // Deleted rather than closed, since this dialog refuses to be closed. It may already have gone
    // together with its parent window.
    if (progress)
        progress->deleteLater();
    // With the screen gone there is nobody to tell: no message is shown and signOutFinished is not
    // emitted, whatever the outcome.
    if (!self)
        co_return;
    if (!failure.isEmpty()) {
        Logger::error(QStringLiteral("❌ SETTINGS: Sign out failed: ") + failure);
        // On failure the user stays on this page with the reason on display and can try again.
        SnackBar::show(self, QStringLiteral("Sign out failed: ") + failure, true);
        emit self->signOutFinished(false);
        co_return;
    }
    // The navigation call comes before the signal, so listeners of signOutFinished(true) run after
    // it.
    ResponsiveNavigation::closeAllAboveFirst(self);
    emit self->signOutFinished(true);
}
