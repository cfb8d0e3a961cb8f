/*
 * Reads a scroll bar backwards, so that offset 0 is its end, and condenses its movement into a
 * state for watchers. Bar signals reach ChatScroll::_onScroll() through scrolled(), and that
 * writes a state only past set distances. Requests go the other way, from scrollToBottom() to the
 * bar's value. Without an attached bar, reads give 0 and moves do nothing.
 */
#include "providers/chat_scroll.h"

#include "providers/provider_memory_manager.h"

#include <QEasingCurve>
#include <QPropertyAnimation>
#include <QScrollBar>

#include <cmath>

ChatScrollController::ChatScrollController(QObject* parent) : QObject(parent) {}

ChatScrollController::~ChatScrollController()
{
    detach();
}

void ChatScrollController::attach(QScrollBar* bar)
{
    detach();
    m_bar = bar;
    if (!bar)
        return;
    m_valueConnection = connect(bar, &QScrollBar::valueChanged, this, &ChatScrollController::scrolled);
    // The range matters as much as the value, since the offset is measured from the maximum: when
    // that grows from 1000 to 1200 with the value at 1000, the offset goes from 0 to 200.
    m_rangeConnection = connect(bar, &QScrollBar::rangeChanged, this, &ChatScrollController::scrolled);
}

void ChatScrollController::detach()
{
    // A running animation would go on moving the old bar, which is its parent and not this
    // controller.
    if (m_animation)
        m_animation->stop();
    disconnect(m_valueConnection);
    disconnect(m_rangeConnection);
    m_bar = nullptr;
}

bool ChatScrollController::hasClients() const
{
    return !m_bar.isNull();
}

double ChatScrollController::offset() const
{
    return m_bar ? double(m_bar->maximum() - m_bar->value()) : 0.0;
}

double ChatScrollController::maxScrollExtent() const
{
    return m_bar ? double(m_bar->maximum() - m_bar->minimum()) : 0.0;
}

int ChatScrollController::valueFor(double offset) const
{
    // The inverse of offset(): with a maximum of 1000, offset 100 is value 900.
    return m_bar ? m_bar->maximum() - int(std::lround(offset)) : 0;
}

void ChatScrollController::jumpTo(double offset)
{
    if (!m_bar)
        return;
    // Otherwise the next animation step would overwrite the value set below.
    if (m_animation)
        m_animation->stop();
    m_bar->setValue(valueFor(offset));
}

void ChatScrollController::animateTo(double offset, int durationMs)
{
    if (!m_bar)
        return;
    if (m_animation)
        m_animation->stop();
    // The bar is the parent, so the animation cannot outlive its target; m_animation is a QPointer
    // and clears itself when the animation is deleted.
    auto* animation = new QPropertyAnimation(m_bar, "value", m_bar);
    animation->setDuration(durationMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(m_bar->value());
    // Worked out once, so the target does not follow range changes during the run.
    animation->setEndValue(valueFor(offset));
    m_animation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

ChatScrollState ChatScrollState::copyWith(std::optional<bool> atBottom, std::optional<double> position,
                                          std::optional<double> extent) const
{
    ChatScrollState out = *this;
    if (atBottom)
        out.isAtBottom = *atBottom;
    if (position)
        out.scrollPosition = *position;
    if (extent)
        out.maxScrollExtent = *extent;
    return out;
}

ChatScroll::ChatScroll(QObject* parent)
    : StateHolder(QStringLiteral("chatScrollProvider"), parent), m_controller(std::make_unique<ChatScrollController>())
{
    connect(m_controller.get(), &ChatScrollController::scrolled, this, &ChatScroll::_onScroll);
    ProviderMemoryManager::instance().registerProvider(QStringLiteral("chat_scroll"), 512);
    m_registered = true;
    m_state.controller = m_controller.get();
}

ChatScroll::~ChatScroll()
{
    dispose();
}

void ChatScroll::dispose()
{
    // Lets the cleanup run once, though the destructor calls dispose() again. The controller
    // object itself stays until destruction.
    if (m_registered) {
        m_registered = false;
        m_controller->disconnect(this);
        m_controller->detach();
        ProviderMemoryManager::instance().unregisterProvider(QStringLiteral("chat_scroll"));
    }
    StateHolder::dispose();
}

void ChatScroll::setState(ChatScrollState state)
{
    if (isDisposed() || state == m_state)
        return;
    m_state = state;
    emit changed();
}

void ChatScroll::_onScroll()
{
    if (!m_controller->hasClients())
        return;
    const double offset = m_controller->offset();
    const bool atBottom = offset < kBottomThreshold;
    if (atBottom != m_state.isAtBottom)
        setState(m_state.copyWith(atBottom));
    // One move can pass both tests: from a recorded 0 to 600, changed() fires first for leaving
    // the bottom, with the position still 0, then for the new position and extent.
    if (std::abs(offset - m_state.scrollPosition) > kRecordDistance)
        setState(m_state.copyWith(std::nullopt, offset, m_controller->maxScrollExtent()));
}

void ChatScroll::scrollToBottom(bool animate)
{
    if (!m_controller->hasClients())
        return;
    if (animate)
        m_controller->animateTo(0.0, kAnimationMs);
    else
        m_controller->jumpTo(0.0);
}

const ProviderFamily<ChatScroll> chatScrollProvider("chatScrollProvider", ProviderLifetime::AutoDispose,
                                                    [](ProviderScope&, const QString&) {
                                                        return std::make_unique<ChatScroll>();
                                                    });

std::shared_ptr<ChatScroll> watchChatScroll(ProviderScope& scope)
{
    return scope.watch(chatScrollProvider, QString());
}
