/*
 * Builds the page where a user picks a profile picture, and saves that picture. The picker's
 * callback stores the choice, refresh() derives the hint and the button from m_selectedImage and
 * m_isSaving, and the button starts saveAndContinue(). That coroutine uploads the picture and then
 * calls m_onComplete; without a picture it completes at once, and a failed upload is reported but
 * does not hold the user back. The widget can be destroyed during the upload, so the code after
 * the wait checks a QPointer first.
 */
#include "screens/auth/profile_setup_screen.h"

#include "services/avatars/avatar_service.h"
#include "screens/auth/onboarding_widgets.h"
#include "utils/logger.h"
#include "widgets/image_picker/image_picker_widget.h"
#include "widgets/image_picker/message_bar.h"

#include "backend/supabase_client.h"

#include <QColor>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <stdexcept>

using yorv::backend::SupabaseClient;

namespace {

constexpr int kButtonHeight = 48;
constexpr int kPickerSize = 160;
constexpr std::chrono::milliseconds kSavedShown{2000};
constexpr std::chrono::milliseconds kFailedShown{3000};
// Grey 700 of the Material palette.
const QColor kSavingGround(QRgb(0x616161));

} // namespace

ProfileSetupScreen::ProfileSetupScreen(std::function<void()> onComplete, SupabaseClient* client, QWidget* parent)
    : QWidget(parent)
    , m_onComplete(std::move(onComplete))
    , m_client(client)
    , m_avatarService(std::make_shared<AvatarService>(client))
{
    setObjectName(QStringLiteral("profile_setup_screen"));
    setAccessibleName(QStringLiteral("Profile setup"));
    setAutoFillBackground(true);

    // Created without a parent; scroll->setWidget() below takes ownership.
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->addStretch(1);
    auto* heading = new QLabel(QStringLiteral("Set up your profile"), body);
    heading->setAlignment(Qt::AlignCenter);
    QFont headingFont = heading->font();
    headingFont.setBold(true);
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.6);
    heading->setFont(headingFont);
    auto* intro = new QLabel(QStringLiteral("Add a profile picture to help your contacts recognize you"), body);
    intro->setAlignment(Qt::AlignCenter);
    intro->setWordWrap(true);
    // Lets a picker callback that arrives after this screen is destroyed do nothing.
    QPointer<ProfileSetupScreen> self(this);
    m_picker = new ImagePickerWidget(
        [self](std::optional<QString> file) {
            if (self)
                self->onImageSelected(std::move(file));
        },
        m_selectedImage, kPickerSize, body);
    m_hint = new QLabel(body);
    m_hint->setObjectName(QStringLiteral("profile_hint"));
    m_hint->setAlignment(Qt::AlignCenter);
    m_hint->setForegroundRole(QPalette::Mid);
    column->addWidget(heading);
    column->addWidget(intro);
    column->addSpacing(16);
    column->addWidget(m_picker, 0, Qt::AlignHCenter);
    column->addWidget(m_hint);
    column->addStretch(1);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(body);

    m_next = new QPushButton(this);
    m_next->setObjectName(QStringLiteral("next_button"));
    m_next->setFixedHeight(kButtonHeight);
    m_nextSpinner = new BusySpinner(18, m_next);
    m_nextSpinner->setColour(Qt::white);
    m_savingText = new QLabel(QStringLiteral("Saving..."), m_next);
    m_savingText->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    // A layout inside the button centres the spinner and the label over it; refresh() empties the
    // button's own text while they show.
    auto* buttonLayout = new QHBoxLayout(m_next);
    buttonLayout->setSpacing(10);
    buttonLayout->addStretch(1);
    buttonLayout->addWidget(m_nextSpinner, 0, Qt::AlignVCenter);
    buttonLayout->addWidget(m_savingText, 0, Qt::AlignVCenter);
    buttonLayout->addStretch(1);
    // The returned task is dropped here. A QCoro coroutine runs on without being awaited, so it
    // can outlive both the click and the screen.
    connect(m_next, &QPushButton::clicked, this, [this] { saveAndContinue(); });
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(24, 8, 24, 24);
    bottom->addWidget(m_next);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new OnboardingHeader(this));
    // The stretch gives the scroll area all spare height, so the button stays visible at the
    // bottom while a tall body scrolls.
    layout->addWidget(scroll, 1);
    layout->addLayout(bottom);
    // Comes last because refresh() uses the hint, the button, the spinner and the saving label,
    // which must all exist.
    refresh();
}

ProfileSetupScreen::~ProfileSetupScreen() = default;

QString ProfileSetupScreen::buttonText() const
{
    // While saving, the button's own text is empty and the label over it carries the words.
    return m_isSaving ? m_savingText->text() : m_next->text();
}

bool ProfileSetupScreen::isNextEnabled() const
{
    return m_next->isEnabled();
}

QString ProfileSetupScreen::hintText() const
{
    return m_hint->text();
}

// An empty optional clears the choice, after which the button completes without an upload.
void ProfileSetupScreen::onImageSelected(std::optional<QString> file)
{
    m_selectedImage = std::move(file);
    refresh();
}

// Derives the whole display from two fields, so a change to m_isSaving or m_selectedImage has to
// be followed by a call to this.
void ProfileSetupScreen::refresh()
{
    m_hint->setText(m_selectedImage ? QStringLiteral("Looking good! 👍") : QStringLiteral("Tap to add a profile picture"));
    m_next->setEnabled(!m_isSaving);
    m_next->setText(m_isSaving ? QString() : QStringLiteral("Next"));
    m_next->setAccessibleName(m_isSaving ? QStringLiteral("Saving...") : QStringLiteral("Next"));
    // The white spinner and text need a dark ground in both themes; the
    // theme's disabled ground is nearly white in the light one.
    m_next->setStyleSheet(m_isSaving ? QStringLiteral("QPushButton:disabled { background-color: %1; }")
                                           .arg(kSavingGround.name())
                                     : QString());
    m_nextSpinner->setVisible(m_isSaving);
    m_savingText->setVisible(m_isSaving);
}

QCoro::Task<void> ProfileSetupScreen::saveAndContinue()
{
    QPointer<ProfileSetupScreen> self(this);
    // A press during a running save ends here without saveFinished(). No wait lies between this
    // test and setting the flag, so two saves cannot overlap.
    if (m_isSaving)
        co_return;
    if (!m_selectedImage) {
        if (m_onComplete)
            m_onComplete();
        emit saveFinished();
        co_return;
    }
    m_isSaving = true;
    refresh();
    // Copied because a new pick during the upload may change m_selectedImage; the picture chosen
    // at the press is the one saved.
    const QString image = *m_selectedImage;
    // The picked copy stays until the upload has cached it, even if the
    // field lets go of it meanwhile.
    const auto keepPicked = m_picker->pickedImage();
    // A local owner keeps the service alive if the screen is destroyed during the upload.
    auto service = m_avatarService;
    SupabaseClient& backend = m_client ? *m_client : SupabaseClient::instance();
    QString failure;
    try {
        // A missing session or an empty user id throws into the same path as a failed upload, so
        // the user sees a message either way.
        const auto session = backend.auth().currentSession();
        if (!session || session->user.id.isEmpty())
            throw std::runtime_error("No authenticated user");
        const QString userId = session->user.id;
        Logger::info(QStringLiteral("📸 Uploading profile photo during setup..."));
        // The only wait. After it this object may be gone, so up to the check below only locals
        // and self are used.
        const std::optional<QString> address = co_await service->uploadAndSetAvatar(image, userId);
        if (!address)
            throw std::runtime_error("Failed to upload avatar");
        Logger::info(QStringLiteral("✅ Profile photo uploaded successfully: ") + *address);
        if (self)
            MessageBar::post(self, QStringLiteral("Profile photo saved successfully!"), StateColours::kGreen, kSavedShown);
    } catch (const std::exception& error) {
        // Kept for after the try block, where a failure is shown and the shared ending still runs.
        // An empty address reads "Failed to save profile photo: Exception: Failed to upload
        // avatar".
        failure = QStringLiteral("Exception: ") + QString::fromUtf8(error.what());
    }
    if (!failure.isEmpty()) {
        Logger::error(QStringLiteral("❌ Profile photo upload failed: ") + failure);
        if (self)
            MessageBar::post(self, QStringLiteral("Failed to save profile photo: ") + failure, StateColours::kRed,
                             kFailedShown);
    }
    // With the screen gone, neither the signal nor the completion callback fires.
    if (!self)
        co_return;
    m_isSaving = false;
    refresh();
    // The gate replaces this screen from here.
    auto onComplete = m_onComplete;
    // A slot on this signal may already destroy the screen and m_onComplete with it; the local
    // copy keeps the callback callable, and no member is touched afterwards.
    emit saveFinished();
    if (onComplete)
        onComplete();
}
