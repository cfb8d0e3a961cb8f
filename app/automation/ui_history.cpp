/*
 * Collects Show events of named widgets and voice state changes in two bounded queues, and copies
 * them out as JSON arrays on request. An application-wide event filter and a signal fill them from
 * construction on, so nothing earlier can be read back.
 */
#include "automation/ui_history.h"

#include "automation/widget_lookup.h"
#include "services/media/voice_message_manager.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace {

// Enough for the screens of a long test; the oldest go first.
constexpr std::size_t kKept = 4096;

// Adding the 4097th entry drops the first, so a queue settles at 4096.
template <typename T>
void keep(std::deque<T>& history, T entry)
{
    history.push_back(std::move(entry));
    if (history.size() > kKept)
        history.pop_front();
}

} // namespace

UiHistory::UiHistory(QObject* parent) : QObject(parent)
{
    qApp->installEventFilter(this);
    connect(&VoiceMessageManager::instance(), &VoiceMessageManager::stateChanged, this,
            &UiHistory::recordVoiceEvent);
}

bool UiHistory::eventFilter(QObject* watched, QEvent* event)
{
    // The text is the one at the moment of showing: later changes are not recorded, while showing
    // the widget again adds another entry.
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (!widget->accessibleName().isEmpty() || !widget->objectName().isEmpty())
            keep(m_shown, Appearance{widget->accessibleName(), widget->objectName(), automation::textOf(widget)});
    }
    // The base class returns false, so the event still reaches its widget.
    return QObject::eventFilter(watched, event);
}

QJsonArray UiHistory::shown(const QString& name) const
{
    QJsonArray texts;
    for (const Appearance& appearance : m_shown)
        if (appearance.accessibleName == name || appearance.objectName == name)
            texts.append(appearance.text);
    return texts;
}

void UiHistory::recordVoiceEvent(const VoiceMessageState& state)
{
    QJsonObject entry{{QStringLiteral("message"), state.messageId},
                      {QStringLiteral("state"), VoiceMessageState::typeName(state.type)}};
    // Left out when unset, so that a missing position differs from position 0.
    if (state.position)
        entry.insert(QStringLiteral("position"), qint64(state.position->count()));
    if (state.nextMessageId)
        entry.insert(QStringLiteral("next"), *state.nextMessageId);
    keep(m_voiceEvents, std::move(entry));
}

QJsonArray UiHistory::voiceEvents() const
{
    QJsonArray events;
    for (const QJsonObject& entry : m_voiceEvents)
        events.append(entry);
    return events;
}
