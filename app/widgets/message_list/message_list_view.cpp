/*
 * Row changes enter through the setters, go to the model and are followed by flushLayout. Among
 * those setters only setMessages also picks the page, so after applyStoredChanges or
 * setPendingEntries it takes a call to showRows to move between the list and the empty state.
 * Scroll offsets come back from the item view and drive both the floating header and the letting
 * go of old rows. Signals name rows by number, but work that waits for the user's answer holds a
 * message id or a link address and a QPointer, since rows can move and the view can go meanwhile.
 * Resends, media actions and trimming leave as signals.
 */
#include "widgets/message_list/message_list_view.h"

#include "database/message_order.h"
#include "widgets/message_bubble/media_thumbnails.h"
#include "widgets/message_bubble/video_thumbnail_lookup.h"

#include "services/store/database_service.h"
#include "theme/app_theme.h"
#include "utils/failure_text.h"
#include "utils/local_time.h"
#include "utils/logger.h"
#include "widgets/message_bubble/message_bubble.h"
#include "widgets/message_bubble/message_confirmation.h"
#include "widgets/message_bubble/message_delete_helper.h"
#include "widgets/message_bubble/message_links.h"
#include "widgets/message_bubble/message_menu.h"
#include "widgets/message_list/message_loading_indicator.h"
#include "widgets/message_list/message_item_delegate.h"
#include "widgets/message_list/message_item_view.h"
#include "widgets/message_list/message_list_model.h"

#include "platform/file_privacy.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kTextMenuHeight = 100;
constexpr double kHeaderThreshold = 100.0;
// The header's row is worked out as if each row were 80 px high; real row heights are not
// consulted.
constexpr double kHeaderStep = 80.0;
// Rows kept below which a list at its newest message never asks to let go;
// what it keeps then is a few screens' worth. The rest goes a slice per turn
// of the event loop, so that letting go of thousands never holds up a frame.
constexpr int kTrimAbove = 400;
// The gap between 400 and 150 keeps trimming from starting again at each arrival: after a trim to
// 150, more than 250 further rows must gather first.
constexpr int kKeepWhenTrimmed = 150;
constexpr int kTrimSlice = 500;

QPixmap chatIcon(const QColor& colour)
{
    // 128 device pixels at ratio 2 give a 64 × 64 drawing area, so the coordinates below are in
    // that smaller space.
    QPixmap pixmap(QSize(128, 128));
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(8, 10, 48, 36), 12, 12);
    // The tail starts and ends inside the bubble's lower edge (y 46), so that uniting the two
    // paths leaves one outline with no line across the joint.
    QPainterPath tail;
    tail.moveTo(18, 44);
    tail.lineTo(14, 56);
    tail.lineTo(30, 45);
    p.drawPath(bubble.united(tail));
    p.setBrush(colour);
    p.setPen(Qt::NoPen);
    // The dots' centres fall at x = 21, 32 and 43; the middle one is the centre of the bubble,
    // which spans 8 to 56.
    for (int i = 0; i < 3; ++i)
        p.drawEllipse(QPointF(21 + i * 11, 28), 3, 3);
    return pixmap;
}

QColor muted(const AppColorScheme& scheme)
{
    QColor c = scheme.onBackground;
    c.setAlphaF(0.55f);
    return c;
}

// A thin bar in the theme's colours over the list's own background.
QString scrollBarStyle(const AppColorScheme& scheme)
{
    QColor handle = scheme.onBackground;
    handle.setAlphaF(0.28f);
    QColor hovered = scheme.onBackground;
    hovered.setAlphaF(0.45f);
    // HexArgb keeps the alpha set above; the default name() would drop it and the handle would
    // come out opaque.
    return QStringLiteral("QScrollBar:vertical { background: transparent; width: 10px; margin: 2px 2px 2px 0; }"
                          "QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 32px; }"
                          "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed { background: %2; }"
                          "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
                          "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
        .arg(handle.name(QColor::HexArgb), hovered.name(QColor::HexArgb));
}

} // namespace

// The order matters: the delegate needs the model and the list, buildPages puts the list in the
// stack and hands the model a contact name, the notice timer connects to the label buildPages
// makes, and applyTheme styles those labels through members that must be set by then.
MessageListView::MessageListView(QWidget* parent) : QWidget(parent)
{
    setAccessibleName(QStringLiteral("Message area"));
    m_model = new MessageListModel(this);
    m_list = new MessageItemView(this);
    m_delegate = new MessageItemDelegate(m_model, m_list, this);
    m_list->setMessageModel(m_model, m_delegate);
    buildPages();

    connect(m_list, &MessageItemView::linkActivated, this, [this](int, const QString& text) { openLink(text); });
    connect(m_list, &MessageItemView::foldToggled, this, &MessageListView::toggleFold);
    connect(m_list, &MessageItemView::retryActivated, this, &MessageListView::retry);
    connect(m_list, &MessageItemView::mediaActionActivated, this, [this](int row, const QString& action) {
        // messageAt uses the deque's at(), which throws on a row out of range, so a row number
        // from the view is checked first.
        if (row >= 0 && row < m_model->rowCount())
            emit mediaActionRequested(m_model->messageAt(row), action);
    });
    // A picture decoded later is painted as soon as it is there.
    connect(&MediaThumbnails::instance(), &MediaThumbnails::ready, m_list->viewport(),
            qOverload<>(&QWidget::update));
    // The viewport is the receiver, so the connection ends with it although the lookup is reached
    // through a static instance.
    connect(&VideoThumbnailLookup::instance(), &VideoThumbnailLookup::ready, m_list->viewport(),
            qOverload<>(&QWidget::update));
    connect(m_list, &MessageItemView::menuRequested, this, &MessageListView::showMessageMenu);
    connect(m_list, &MessageItemView::offsetChanged, this, &MessageListView::updateFloatingHeader);
    connect(m_list, &MessageItemView::nearOldestRow, this, &MessageListView::olderMessagesWanted);

    m_noticeTimer.setSingleShot(true);
    connect(&m_noticeTimer, &QTimer::timeout, m_notice, &QWidget::hide);
    m_trimNext.setSingleShot(true);
    // Interval 0 fires on the next pass of the event loop. As the timer is single-shot and start()
    // restarts it, several offers within one turn lead to one slice.
    m_trimNext.setInterval(0);
    connect(&m_trimNext, &QTimer::timeout, this, &MessageListView::trimSlice);
    applyTheme();
    setState(State::Loading);
}

MessageListView::~MessageListView() = default;

void MessageListView::buildPages()
{
    m_stack = new QStackedWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_stack);

    m_loadingPage = new QWidget(m_stack);
    auto* loading = new QVBoxLayout(m_loadingPage);
    loading->addStretch();
    loading->addWidget(new MessageLoadingIndicator(m_loadingPage), 0, Qt::AlignCenter);
    loading->addStretch();

    m_errorLabel = new QLabel(m_stack);
    m_errorLabel->setObjectName(QStringLiteral("messageError"));
    m_errorLabel->setAlignment(Qt::AlignCenter);
    m_errorLabel->setWordWrap(true);
    // Plain text, because a label left to guess would render markup found in an error message.
    m_errorLabel->setTextFormat(Qt::PlainText);
    m_errorLabel->setContentsMargins(24, 24, 24, 24);

    m_emptyPage = new QWidget(m_stack);
    auto* empty = new QVBoxLayout(m_emptyPage);
    empty->addStretch();
    m_emptyIcon = new QLabel(m_emptyPage);
    m_emptyIcon->setAlignment(Qt::AlignCenter);
    m_emptyTitle = new QLabel(QStringLiteral("Start a conversation"), m_emptyPage);
    m_emptyTitle->setObjectName(QStringLiteral("emptyTitle"));
    m_emptyTitle->setAlignment(Qt::AlignCenter);
    m_emptySubtitle = new QLabel(m_emptyPage);
    m_emptySubtitle->setObjectName(QStringLiteral("emptySubtitle"));
    m_emptySubtitle->setAlignment(Qt::AlignCenter);
    m_emptySubtitle->setTextFormat(Qt::PlainText);
    m_emptySubtitle->setWordWrap(true);
    empty->addWidget(m_emptyIcon);
    empty->addSpacing(12);
    empty->addWidget(m_emptyTitle);
    empty->addSpacing(4);
    empty->addWidget(m_emptySubtitle);
    empty->addStretch();
    // Comes after the subtitle label exists, since setContactName writes into it; the model must
    // exist too.
    setContactName(QString());

    m_stack->addWidget(m_loadingPage);
    m_stack->addWidget(m_errorLabel);
    m_stack->addWidget(m_emptyPage);
    m_stack->addWidget(m_list);

    // The notice is a child of the view itself and in no layout, so it can lie over whichever page
    // shows. That is why placeNotice has to position it by hand.
    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("messageNotice"));
    m_notice->setAlignment(Qt::AlignCenter);
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->setWordWrap(true);
    // Clicks and wheel turns pass through the notice to the page below it.
    m_notice->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Without an explicit hide, a child made before its parent is shown would appear together with
    // the parent.
    m_notice->hide();
}

void MessageListView::setState(State state)
{
    m_state = state;
    switch (state) {
    case State::Loading:
        m_stack->setCurrentWidget(m_loadingPage);
        break;
    case State::Error:
        m_stack->setCurrentWidget(m_errorLabel);
        break;
    case State::Empty:
        m_stack->setCurrentWidget(m_emptyPage);
        break;
    case State::List:
        m_stack->setCurrentWidget(m_list);
        break;
    }
}

void MessageListView::setCurrentUserId(const QString& userId)
{
    m_model->setCurrentUserId(userId);
    m_list->flushLayout();
}

void MessageListView::setMessages(const QList<Message>& rows)
{
    m_model->setMessages(rows);
    m_list->flushLayout();
    showRows();
}

// Does not change the page. Trimming is offered last because mayLetGo reads the new row count and
// the list's scroll position, both of which this change can alter.
void MessageListView::applyStoredChanges(const QList<Message>& upserted, const QStringList& removed)
{
    m_model->applyChanges(upserted, removed);
    m_list->flushLayout();
    offerTrim();
}

void MessageListView::setPendingEntries(const QList<Message>& entries)
{
    m_model->setPendingEntries(entries);
    m_list->flushLayout();
}

void MessageListView::showRows()
{
    // Read before setState overwrites m_state. Only a change from another page to the list jumps
    // to the newest message; while the list is already showing, new rows do not trigger that jump
    // from here.
    const bool wasShowingList = m_state == State::List;
    if (m_model->rowCount() == 0) {
        setState(State::Empty);
        return;
    }
    setState(State::List);
    if (!wasShowingList)
        m_list->scrollToNewest();
}

// Pending entries are not counted, only stored rows. With 300 stored rows the answer is no when
// nothing is under way, but yes in the middle of a trim, which runs until 150 are left.
bool MessageListView::mayLetGo() const
{
    const int stored = m_model->storedRowCount();
    const bool atNewest = m_list->isAtBottom() && m_list->offsetFromBottom() == 0;
    // Once started, letting go goes on down to what is kept.
    return atNewest && stored > kKeepWhenTrimmed && (m_trimming || stored > kTrimAbove);
}

// Never from inside a change: the slices go from the event loop.
void MessageListView::offerTrim()
{
    if (mayLetGo())
        m_trimNext.start();
}

// Asks for one slice and books the next. With 1200 stored rows, and a receiver that drops them
// each time, it asks to keep 700, then 200, then 150, and stops there. The conditions are checked
// anew on each turn, so scrolling away from the newest message ends the run.
void MessageListView::trimSlice()
{
    if (!mayLetGo()) {
        m_trimming = false;
        return;
    }
    const int keep = std::max(kKeepWhenTrimmed, m_model->storedRowCount() - kTrimSlice);
    // Set before the signal, because a receiver may call applyStoredChanges at once, and the
    // offerTrim in there reads this flag through mayLetGo.
    m_trimming = keep > kKeepWhenTrimmed;
    emit fewerMessagesWanted(keep);
    if (m_trimming)
        m_trimNext.start();
}

void MessageListView::showLoading()
{
    setState(State::Loading);
}

void MessageListView::showError(const QString& error)
{
    m_errorLabel->setText(QStringLiteral("Error loading messages: ") + error);
    setState(State::Error);
}

void MessageListView::setContactName(const QString& contactName)
{
    m_contactName = contactName;
    m_model->setContactName(contactName);
    m_emptySubtitle->setText(QStringLiteral("Send a message to ") + contactName);
}

void MessageListView::setDatabaseService(DatabaseService* service)
{
    m_service = service;
}

// An empty opener brings back the desktop hand-over, as launchUrl tests it on each use.
void MessageListView::setUrlOpener(UrlOpener opener)
{
    m_urlOpener = std::move(opener);
}

QScrollBar* MessageListView::verticalScrollBar() const
{
    return m_list->verticalScrollBar();
}

// isVisible also needs the view and its parents to be on screen, so the result is empty for a view
// that is not shown, even while a notice is set.
QString MessageListView::noticeText() const
{
    return m_notice->isVisible() ? m_notice->text() : QString();
}

void MessageListView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        applyTheme();
    if (event->type() == QEvent::FontChange)
        m_list->relayout();
}

void MessageListView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeNotice();
}

void MessageListView::applyTheme()
{
    // A palette or style change raised while the theme is being applied would come back here
    // through changeEvent; the flag breaks that loop.
    if (m_applyingTheme)
        return;
    m_applyingTheme = true;
    const AppColorScheme scheme = AppTheme::themeFor(AppTheme::brightnessOf(this)).colorScheme;
    m_delegate->setScheme(scheme);
    setAutoFillBackground(true);
    m_errorLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 16px; }").arg(scheme.error.name()));
    const QString mutedColour = muted(scheme).name(QColor::HexArgb);
    m_emptyTitle->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 18px; font-weight: 600; }")
                                    .arg(mutedColour));
    m_emptySubtitle->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(mutedColour));
    m_emptyIcon->setPixmap(chatIcon(muted(scheme)));
    m_list->verticalScrollBar()->setStyleSheet(scrollBarStyle(scheme));
    m_list->viewport()->update();
    m_applyingTheme = false;
}

// At offset 100 there is no header; 120 ÷ 80 = 1.5 rounds to index 2. An offset of 5000 in a list
// of 10 gives 63 and is held to 9, the oldest row. A count of zero is turned away first, as clamp
// needs an upper bound not below the lower one.
std::optional<int> MessageListView::floatingHeaderIndex(double offset, int count)
{
    if (count <= 0 || offset <= kHeaderThreshold)
        return std::nullopt;
    const long index = std::lround(offset / kHeaderStep);
    return static_cast<int>(std::clamp<long>(index, 0, count - 1));
}

void MessageListView::updateFloatingHeader(int offset)
{
    // Reaching the newest message is the other moment, besides a stored change, when trimming can
    // start.
    if (offset == 0)
        offerTrim();
    const int count = m_model->rowCount();
    if (count == 0)
        return;
    const std::optional<int> index = floatingHeaderIndex(offset, count);
    bool visible = false;
    QString text;
    if (index) {
        // Header indexes count from the newest message.
        visible = true;
        // Model rows count from the oldest, so the index is turned round: with 50 rows, index 5 is
        // row 44.
        text = MessageListModel::separatorText(m_model->dayAt(count - 1 - *index), LocalTime::today());
    }
    // Scrolling within one day changes neither value, so listeners hear only of a header that
    // appears, disappears or names another day.
    if (visible == m_headerVisible && text == m_headerText)
        return;
    m_headerVisible = visible;
    m_headerText = text;
    emit floatingHeaderChanged(visible, text);
}

bool MessageListView::rowShown(const QString& id) const
{
    return m_model->rowOfId(id) >= 0;
}

void MessageListView::showNotice(const QString& text, bool isError, int durationMs)
{
    const AppColorScheme scheme = m_delegate->scheme();
    const QColor background = isError ? scheme.error : scheme.onBackground;
    const QColor foreground = isError ? QColor(Qt::white) : scheme.background;
    m_notice->setStyleSheet(QStringLiteral("QLabel { background-color: %1; color: %2; border-radius: 10px;"
                                           " padding: 10px 16px; }")
                                .arg(background.name(), foreground.name()));
    m_notice->setText(text);
    m_notice->setAccessibleName(text);
    // Placed after the style and text are set, because its size hint depends on both.
    placeNotice();
    m_notice->show();
    m_notice->raise();
    // Starting a running timer begins it anew, so a notice that replaces another gets its full
    // time.
    m_noticeTimer.start(durationMs);
}

void MessageListView::placeNotice()
{
    // Guards against a resize that arrives before buildPages has made the label.
    if (!m_notice)
        return;
    // The width keeps 16 px free on each side and stays between 120 and 420: a view 1000 px wide
    // gives 420, one of 300 gives 268, one of 140 gives 120.
    const int maxWidth = std::max(120, std::min(width() - 32, 420));
    m_notice->setMaximumWidth(maxWidth);
    m_notice->adjustSize();
    const QSize size = m_notice->sizeHint().boundedTo(QSize(maxWidth, 200));
    m_notice->resize(size);
    m_notice->move((width() - size.width()) / 2, height() - size.height() - 16);
}

void MessageListView::openLink(const QString& matchedText)
{
    const QString address = MessageLinks::addressFor(matchedText);
    MessageConfirmation::Question question;
    question.title = QStringLiteral("Open Link");
    question.text = QStringLiteral("Are you sure you want to open this link?");
    question.detail = matchedText;
    question.acceptText = QStringLiteral("Open Link");
    // The answer may come after the view has been destroyed; the QPointer is then null and nothing
    // opens.
    QPointer<MessageListView> self(this);
    MessageConfirmation::ask(this, question, [self, address](bool yes) {
        if (yes && self)
            self->launchUrl(address);
    });
}

void MessageListView::launchUrl(const QString& address)
{
    try {
        // Strict mode makes a malformed address an invalid URL instead of repairing it.
        const QUrl url(address, QUrl::StrictMode);
        // Stays false both when canOpen refuses the URL and when the opener reports failure, so
        // the two cases end in the same notice.
        bool opened = false;
        if (MessageLinks::canOpen(url))
            opened = m_urlOpener ? m_urlOpener(url) : yorv::platform::FilePrivacy::openWithDesktop(url);
        if (opened) {
            Logger::info(QStringLiteral("✅ Opened link: ") + address);
            return;
        }
        Logger::error(QStringLiteral("❌ Cannot launch URL: ") + address);
        showNotice(QStringLiteral("Could not open link"), false, 2000);
    } catch (...) {
        const QString error = failureText(std::current_exception());
        Logger::error(QStringLiteral("❌ Error opening link: ") + error);
        showNotice(QStringLiteral("Error opening link: ") + error, false, 3000);
    }
}

void MessageListView::copyMessage(int row)
{
    if (row < 0 || row >= m_model->rowCount())
        return;
    // A message with no content and one with empty content are treated alike: the clipboard keeps
    // what it had.
    const QString content = m_model->messageAt(row).content.value_or(QString());
    if (content.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(content);
    showNotice(QStringLiteral("Message copied"), false, 2000);
}

// Bundles what a delete needs after the row number has lost its meaning. The callbacks hold the id
// and a guarded pointer, so stillShown turns false once the view is gone or the id has left the
// model, and notice then does nothing for a view that is gone.
MessageActionContext MessageListView::actionContext(const QString& id)
{
    QPointer<MessageListView> self(this);
    MessageActionContext context;
    context.view = this;
    context.stillShown = [self, id] { return self && self->rowShown(id); };
    context.service = m_service;
    context.notice = [self](const QString& text, bool isError, int ms) {
        if (self)
            self->showNotice(text, isError, ms);
    };
    return context;
}

void MessageListView::deleteMessage(int row)
{
    if (row < 0 || row >= m_model->rowCount())
        return;
    const Message& message = m_model->messageAt(row);
    const BubbleKind kind = MessageBubble::kindOf(message);
    // System messages take the text path here, though showMessageMenu offers them no menu.
    if (kind == BubbleKind::Text || kind == BubbleKind::System)
        MessageDeleteHelper::deleteTextMessage(actionContext(message.id), message.id);
    else
        MessageDeleteHelper::deleteMessage(actionContext(message.id), message.id, MessageBubble::kindText(kind));
}

void MessageListView::showMessageMenu(int row)
{
    if (row < 0 || row >= m_model->rowCount())
        return;
    const Message& message = m_model->messageAt(row);
    const BubbleKind kind = MessageBubble::kindOf(message);
    if (kind == BubbleKind::System)
        return;
    const QString id = message.id;
    // bubbleRect is in viewport coordinates, while the menu is placed relative to the list, hence
    // the shift by the viewport's position.
    const QRect bubble = m_list->bubbleRect(row).translated(m_list->viewport()->pos());
    QPointer<MessageListView> self(this);
    // Wraps a row action so that the row is looked up by id when the entry is chosen. If 20 older
    // messages land at the front while the menu is open on row 5, the action runs on row 25; if
    // the message has left, it does nothing.
    const auto withRow = [self, id](void (MessageListView::*action)(int)) {
        return [self, id, action] {
            if (!self)
                return;
            const int current = self->m_model->rowOfId(id);
            if (current >= 0)
                (self.data()->*action)(current);
        };
    };
    // Other kinds get the delete menu alone, placed against the list and not the whole view.
    if (kind != BubbleKind::Text) {
        MessageActionContext context = actionContext(id);
        context.view = m_list;
        MessageDeleteHelper::showDeleteMenu(context, bubble, id, MessageBubble::kindText(kind));
        return;
    }
    if (message.content.value_or(QString()).isEmpty())
        return;
    QMenu* menu = MessageMenu::create(m_list);
    // A failed own text's "SEND" chip, for those who do not point at it.
    if (MessageBubble::markFor(message, m_model->isMe(row)) == DeliveryMark::Failed)
        MessageMenu::addSendAgainEntry(menu, withRow(&MessageListView::retry));
    MessageMenu::addCopyEntry(menu, withRow(&MessageListView::copyMessage));
    MessageMenu::addDeleteEntry(menu, withRow(&MessageListView::deleteMessage));
    MessageMenu::popupAbove(menu, m_list, bubble, kTextMenuHeight);
}

void MessageListView::toggleFold(int row)
{
    if (row < 0 || row >= m_model->rowCount())
        return;
    const bool expand = !m_model->isExpanded(row);
    // The model is changed inside the callback, so the list controls when it happens relative to
    // its own scrolling work. The second argument is true when the row is being folded shut.
    m_list->keepRowInPlace(row, !expand, [this, row, expand] { m_model->setExpanded(row, expand); });
}

void MessageListView::retry(int row)
{
    if (row < 0 || row >= m_model->rowCount())
        return;
    // A copy, not a reference: a receiver of the signal may change the model, which could move or
    // remove the row while the message is still in use.
    const Message message = m_model->messageAt(row);
    Logger::info(QStringLiteral("🔄 TEXT BUBBLE: Retry send tapped for ") + message.id);
    // Only missing content stops the resend; an empty string still goes out.
    if (!message.content)
        return;
    emit resendRequested(message);
}
