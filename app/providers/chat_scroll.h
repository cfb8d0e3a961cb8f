#pragma once

#include "providers/provider_scope.h"
#include "providers/state_holder.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

class QPropertyAnimation;
class QScrollBar;

// The scroll position of the reversed message list, offset 0 being the
// newest message at the bottom: the list's vertical bar, read from its end.
class ChatScrollController : public QObject {
    Q_OBJECT

public:
    explicit ChatScrollController(QObject* parent = nullptr);
    ~ChatScrollController() override;

    // Follows the bar until another is attached or it goes.
    void attach(QScrollBar* bar);
    void detach();
    // Whether a laid-out list is attached.
    bool hasClients() const;
    double offset() const;
    double maxScrollExtent() const;
    void jumpTo(double offset);
    void animateTo(double offset, int durationMs);

signals:
    void scrolled();

private:
    int valueFor(double offset) const;

    QPointer<QScrollBar> m_bar;
    QPointer<QPropertyAnimation> m_animation;
    QMetaObject::Connection m_valueConnection;
    QMetaObject::Connection m_rangeConnection;
};

struct ChatScrollState {
    ChatScrollController* controller = nullptr;
    bool isAtBottom = true;
    double scrollPosition = 0.0;
    double maxScrollExtent = 0.0;

    ChatScrollState copyWith(std::optional<bool> isAtBottom = std::nullopt,
                             std::optional<double> scrollPosition = std::nullopt,
                             std::optional<double> maxScrollExtent = std::nullopt) const;
    bool operator==(const ChatScrollState&) const = default;
};

// The message list's scroll controller and whether the list stands at the
// newest message. Writes a new state only when the list crosses the 100 px
// line or moves more than 500 px from the recorded offset.
class ChatScroll : public StateHolder {
    Q_OBJECT

public:
    static constexpr double kBottomThreshold = 100.0;
    static constexpr double kRecordDistance = 500.0;
    static constexpr int kAnimationMs = 300;

    explicit ChatScroll(QObject* parent = nullptr);
    ~ChatScroll() override;

    const ChatScrollState& state() const { return m_state; }
    ChatScrollController& controller() const { return *m_controller; }
    void scrollToBottom(bool animate);

    void invalidate() override {}
    void dispose() override;

private:
    void _onScroll();
    void setState(ChatScrollState state);

    std::unique_ptr<ChatScrollController> m_controller;
    ChatScrollState m_state;
    bool m_registered = false;
};

extern const ProviderFamily<ChatScroll> chatScrollProvider;
std::shared_ptr<ChatScroll> watchChatScroll(ProviderScope& scope);
