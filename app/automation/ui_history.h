#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>

#include <deque>

struct VoiceMessageState;

// What the program showed and played, in order, for a driving test to read
// after the moment has passed: every named control that appeared (its
// names and text) and every event the voice player reported. A notice or a
// playing note lasts a few seconds, less than a busy machine may take to
// answer a look at the window.
class UiHistory final : public QObject {
    Q_OBJECT

public:
    explicit UiHistory(QObject* parent = nullptr);

    // The texts of the controls with that accessible or object name, in the
    // order they appeared.
    QJsonArray shown(const QString& name) const;
    // The voice player's events: message, state and, where they apply, the
    // position in ms and the message that plays next.
    QJsonArray voiceEvents() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Appearance {
        QString accessibleName;
        QString objectName;
        QString text;
    };

    void recordVoiceEvent(const VoiceMessageState& state);

    std::deque<Appearance> m_shown;
    std::deque<QJsonObject> m_voiceEvents;
};
