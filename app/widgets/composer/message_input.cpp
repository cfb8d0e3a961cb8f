/*
 * Builds the composer row and keeps it in step with a state record held by a notifier. Typing and
 * recording events go to the notifier, whose change signal runs one render step that decides what
 * is shown and enabled. Text leaves through a callback, a recording through actions stored in the
 * state, and attachments through the picker. Files shared from outside enter by static functions
 * that forward to the composer built last.
 */
#include "widgets/composer/message_input.h"

#include "widgets/composer/attachment_picker.h"

#include "providers/provider_scope.h"
#include "services/media/attachment_file.h"
#include "theme/app_theme.h"
#include "utils/logger.h"
#include "widgets/bidi_text_field.h"
#include "widgets/composer/composer_icons.h"
#include "widgets/voice/voice_record_button.h"

#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeDatabase>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>

// Set by each new composer and cleared by QPointer when that one is destroyed. An older composer
// that is still alive does not take its place again.
QPointer<MessageInput> MessageInput::s_shown;

namespace {

constexpr int kButtonSize = 44;
constexpr int kMaxLines = 5;

QToolButton* makeRoundButton(const QString& accessibleName, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setAccessibleName(accessibleName);
    button->setToolTip(accessibleName);
    button->setFixedSize(kButtonSize, kButtonSize);
    button->setIconSize(QSize(22, 22));
    button->setAutoRaise(true);
    return button;
}

} // namespace

// The notifier is looked up by m_key, which works because m_key is declared, and so initialised,
// before m_notifier. The build steps below depend on their order: the action slot adds itself to
// the row, and applyTheme() and render() need every button to exist.
MessageInput::MessageInput(QString key, QTextDocument* controller, Callbacks callbacks, QWidget* parent)
    : QWidget(parent)
    , m_key(std::move(key))
    , m_controller(controller)
    , m_callbacks(std::move(callbacks))
    , m_notifier(watchMessageInput(ProviderScope::root(), m_key))
{
    setObjectName(m_key);
    // Notices at the foot stand above the whole composer.
    setProperty("keepInView", true);
    setAccessibleName(tr("Message composer"));
    m_attachments = new AttachmentPicker(this, {m_callbacks.onSendImage, m_callbacks.onSendDocument,
                                                m_callbacks.onSendVideo, m_callbacks.onNotice,
                                                m_callbacks.previews});
    setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);
    buildTextArea();
    buildLockedBar();
    row->addWidget(m_textArea, 1);
    row->addWidget(m_lockedBar, 1);
    buildActionSlot();
    // The record button makes this panel, so it can be placed only after buildActionSlot(). Index
    // 0 puts it ahead of the text area, whose space it takes while a recording is held.
    row->insertWidget(0, m_recordButton->recordingPanel(), 1);
    connect(m_notifier.get(), &StateHolder::changed, this, &MessageInput::render);
    s_shown = this;
    applyTheme();

    // Text is tracked from the first frame on. A draft already in the
    // controller counts at once, so it can be sent without another keystroke.
    QPointer<MessageInput> self(this);
    // This runs on the next turn of the event loop. The controller belongs to someone else and may
    // be gone by then, hence the second check.
    QTimer::singleShot(0, this, [self] {
        if (!self || !self->m_controller)
            return;
        connect(self->m_controller, &QTextDocument::contentsChanged, self, &MessageInput::_onTextChanged);
        self->_onTextChanged();
    });
    render();
}

MessageInput::~MessageInput()
{
    // The document may outlive the composer. Cutting the connection here, before the members go,
    // keeps a late contentsChanged from reaching _onTextChanged() on a half-destroyed object.
    if (m_controller)
        disconnect(m_controller, nullptr, this, nullptr);
}

void MessageInput::buildTextArea()
{
    m_textArea = new QWidget(this);
    m_textArea->setObjectName(QStringLiteral("composerTextArea"));
    m_textArea->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QHBoxLayout(m_textArea);
    layout->setContentsMargins(4, 2, 12, 2);
    layout->setSpacing(2);
    m_addButton = makeRoundButton(tr("Add attachment"), m_textArea);
    connect(m_addButton, &QToolButton::clicked, this, &MessageInput::_showAttachmentOptions);
    layout->addWidget(m_addButton, 0, Qt::AlignBottom);

    BidiTextFieldOptions options;
    options.hintText = tr("Type a message...");
    options.border = false;
    options.minLines = 1;
    options.maxLines = kMaxLines;
    options.capitalization = TextCapitalization::Sentences;
    // The field's own submit and the send button meet in submit(), so both obey the same checks.
    options.onSubmitted = [this] { submit(); };
    m_field = new BidiTextField(m_controller, options, m_textArea);
    m_field->setObjectName(QStringLiteral("composerField"));
    m_field->setAccessibleName(tr("Message"));
    layout->addWidget(m_field, 1, Qt::AlignVCenter);
}

void MessageInput::buildLockedBar()
{
    m_lockedBar = new QWidget(this);
    auto* layout = new QHBoxLayout(m_lockedBar);
    layout->setContentsMargins(4, 2, 12, 2);
    auto* cancel = makeRoundButton(tr("Cancel recording"), m_lockedBar);
    // This red does not depend on the theme, so the icon is set once here and applyTheme() leaves
    // it alone.
    cancel->setIcon(ComposerIcons::icon(ComposerIcons::Kind::Delete, kErrorRed));
    connect(cancel, &QToolButton::clicked, this, &MessageInput::_cancelRecordingFromButton);
    auto* dot = new QLabel(m_lockedBar);
    dot->setFixedSize(10, 10);
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;").arg(kErrorRed.name()));
    m_lockedDuration = new QLabel(m_lockedBar);
    m_lockedDuration->setProperty("keepInView", true);
    m_lockedDuration->setAccessibleName(tr("Recording time"));
    layout->addWidget(cancel);
    layout->addWidget(dot);
    layout->addWidget(m_lockedDuration, 1);
    m_lockedBar->hide();
}

// The record and send buttons share one fixed cell at the end of the row, so swapping them never
// shifts the text area. The record button's events are translated into notifier calls here; apart
// from dropping the focus, they touch no widget directly.
void MessageInput::buildActionSlot()
{
    auto* slot = new QWidget(this);
    slot->setFixedSize(kButtonSize, kButtonSize);
    auto* stack = new QStackedLayout(slot);
    // StackAll leaves visibility to render(). The default mode would show one page at a time and
    // hide the other itself.
    stack->setStackingMode(QStackedLayout::StackAll);
    VoiceRecordButton::Callbacks record;
    record.onRecordingComplete = [this](QString path, QString durationText, QList<double> waveform) {
        if (m_callbacks.onSendVoice)
            m_callbacks.onSendVoice(path, durationText, waveform);
    };
    record.onRecordingStarted = [this] {
        m_notifier->startRecording();
        m_field->clearFocus();
    };
    record.onRecordingStopped = [this] { m_notifier->stopRecording(); };
    record.onRecordingLocked = [this] { m_notifier->lockRecording(); };
    record.onDurationChanged = [this](std::chrono::milliseconds elapsed) {
        m_notifier->updateRecordingDuration(elapsed);
    };
    // The record button hands over its own send and cancel actions. They are kept in the state, so
    // that the locked bar's cancel button and the send button can run them later.
    record.onLockedControls = [this](std::function<void()> send, std::function<void()> cancel) {
        m_notifier->setRecordingCallbacks(std::move(send), std::move(cancel));
    };
    m_recordButton = new VoiceRecordButton(std::move(record), slot);
    m_sendButton = makeRoundButton(tr("Send message"), slot);
    m_sendButton->setObjectName(QStringLiteral("send"));
    m_sendButton->setAutoRaise(false);
    // One button serves two jobs. With a locked recording and no text it sends the recording; in
    // the other cases it goes to submit(), which does its own checks.
    connect(m_sendButton, &QToolButton::clicked, this, [this] {
        if (m_notifier->state().isLocked && !m_notifier->state().hasText)
            _sendRecording();
        else
            submit();
    });
    stack->addWidget(m_recordButton);
    stack->addWidget(m_sendButton);
    layout()->addWidget(slot);
}

void MessageInput::applyTheme()
{
    const Brightness brightness = AppTheme::brightnessOf(this);
    // Empty at first, so the first call goes through. The value is stored before the style sheet
    // is set, so a palette change raised by that very call ends here instead of recursing.
    if (m_themedFor == brightness)
        return;
    m_themedFor = brightness;
    const AppColorScheme colors = AppTheme::themeFor(brightness).colorScheme;
    const auto hex = [](const QColor& c) { return c.name(QColor::HexRgb); };
    // The four colours fill %1 to %4 in order. A radius of 22 is half of the 44 pixel button,
    // which makes the send button a circle.
    setStyleSheet(QStringLiteral("MessageInput { background: %1; border-top: 1px solid %2; }"
                                 "#composerTextArea { background: %3; border-radius: 22px; }"
                                 "#composerField { background: transparent; padding: 6px 0px; }"
                                 "QToolButton#send { background: %4; border-radius: 22px; }")
                      .arg(hex(colors.surface), hex(colors.surfaceContainerHighest), hex(colors.surfaceContainer),
                           hex(colors.primary)));
    m_addButton->setIcon(ComposerIcons::icon(ComposerIcons::Kind::Add, colors.onSurface));
    m_sendButton->setIcon(ComposerIcons::icon(ComposerIcons::Kind::Send, colors.onPrimary));
}

// Everything is worked out afresh from the state, so extra calls do no harm. Idle without text
// shows the text area and the record button; idle with text swaps in the send button. A locked
// recording shows the locked bar, with the send button in the slot.
void MessageInput::render()
{
    const MessageInputState& state = m_notifier->state();
    // While a held recording runs, the record button's strip covers the text.
    const bool held = state.isRecording && !state.isLocked;
    m_textArea->setVisible(!state.isLocked && !held);
    m_lockedBar->setVisible(state.isLocked);
    m_lockedDuration->setText(_formatDuration(state.recordingDuration));
    m_addButton->setEnabled(!state.isRecording);
    m_field->setEnabled(!state.isRecording);
    // This looks at the text alone, so the record button stays visible while it is recording.
    // Hiding it on isRecording would take it away under a user who is still holding it.
    m_recordButton->setVisible(!state.hasText);
    m_sendButton->setVisible(state.hasText || state.isLocked);
    m_sendButton->setProperty("slotKey", state.hasText ? QStringLiteral("send")
                                         : state.isLocked ? QStringLiteral("locked-send")
                                                          : QString());
    // During a locked recording without text both buttons are visible in the same cell, so the
    // send button must lie on top to get the click.
    if (m_sendButton->isVisible())
        m_sendButton->raise();
}

void MessageInput::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Palette changes that keep the brightness are cheap, since applyTheme() returns early for
    // them.
    if (event->type() == QEvent::PaletteChange)
        applyTheme();
}

void MessageInput::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The hint is chosen by the text area's width, not the composer's, because the buttons and
    // margins take their share first.
    m_field->setPlaceholderText(hintForWidth(m_textArea->width()));
}

QString MessageInput::hintForWidth(int width)
{
    // The limit itself counts as wide: 249 gives the short hint, 250 the long one.
    return width < kCompactWidth ? tr("Message...") : tr("Type a message...");
}

void MessageInput::_onTextChanged()
{
    try {
        // Blank text counts as none: three spaces and a line break trim to nothing, so the record
        // button stays. A controller that has gone gives the same answer.
        const bool hasText = m_controller && !m_controller->toPlainText().trimmed().isEmpty();
        // The notifier signals on every set, even of an equal value. Comparing first means that
        // only the first letter typed and the last one deleted cause a render, not each keystroke.
        if (hasText != m_notifier->state().hasText)
            m_notifier->setHasText(hasText);
    } catch (...) {
        // Text tracking never takes the composer down.
    }
}

// The text is neither passed on nor cleared here, since the document is its owner's. When the
// owner empties it, _onTextChanged() brings the record button back.
void MessageInput::submit()
{
    const MessageInputState& state = m_notifier->state();
    if (!state.hasText || state.isRecording)
        return;
    if (m_callbacks.onSendMessage)
        m_callbacks.onSendMessage();
}

void MessageInput::_sendRecording()
{
    Logger::debug(QStringLiteral("Send recording button pressed"));
    // The notifier runs the action stored by onLockedControls and then returns to idle, which
    // renders the bar away.
    m_notifier->sendRecording();
}

void MessageInput::_cancelRecordingFromButton()
{
    Logger::debug(QStringLiteral("Cancel recording button pressed"));
    m_notifier->cancelRecording();
}

// The locked bar keeps the form the held recording showed ("m:ss"), so the
// time does not change its look when the recording is locked.
QString MessageInput::_formatDuration(std::chrono::milliseconds duration)
{
    return VoiceRecordButton::_formatDuration(duration);
}

void MessageInput::_showAttachmentOptions()
{
    m_field->clearFocus();
    m_attachments->showSheet();
}

void MessageInput::pickImage()
{
    m_attachments->pickImage();
}

void MessageInput::pickVideo()
{
    m_attachments->pickVideo();
}

void MessageInput::pickDocument()
{
    m_attachments->pickDocument();
}

// Reached through s_shown from handleSharedImage(). The focus leaves the text field before the
// picker takes over, as in the video and document handlers below.
void MessageInput::_handleSharedImageInternal(const QString& path)
{
    m_field->clearFocus();
    m_attachments->handleImage(path, true);
}

void MessageInput::_handleSharedVideoInternal(const QString& path)
{
    m_field->clearFocus();
    m_attachments->handleVideo(path, true);
}

void MessageInput::_handleSharedDocumentInternal(const QString& path, const QString& fileName,
                                                 const QString& mimeType)
{
    m_field->clearFocus();
    m_attachments->handleDocument(path, fileName, mimeType, true);
}

namespace {

// A shared file's copy that no composer will preview or send is removed;
// the user's own file never is.
void dropUnclaimedCopy(const QString& path)
{
    // The path alone decides whether the file may be deleted. A copy that has already gone is no
    // problem: remove() then just returns false.
    if (AttachmentFile::isTemporaryCopy(path))
        QFile::remove(path);
}

} // namespace

// Static, so a caller needs no composer at hand. When none is alive the share ends quietly, with
// its temporary copy removed.
void MessageInput::handleSharedImage(const QString& path)
{
    if (s_shown)
        s_shown->_handleSharedImageInternal(path);
    else
        dropUnclaimedCopy(path);
}

void MessageInput::handleSharedVideo(const QString& path)
{
    if (s_shown)
        s_shown->_handleSharedVideoInternal(path);
    else
        dropUnclaimedCopy(path);
}

void MessageInput::handleSharedDocument(const QString& path, const QString& fileName, const QString& mimeType,
                                        qint64 fileSize)
{
    Q_UNUSED(fileSize);
    // The name and type travel with the path, because onSendDocument takes all three.
    if (s_shown)
        s_shown->_handleSharedDocumentInternal(path, fileName, mimeType);
    else
        dropUnclaimedCopy(path);
}
