#pragma once

#include <QList>
#include <QString>

// The closed list of message kinds; the stored text is the value's name.
class MessageType {
public:
    enum Value { text, image, audio, voice, video, document, location, contact, system };

    constexpr MessageType(Value value = text) : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    // The first kind whose name equals the text exactly; any other text,
    // the empty one included, reads as text.
    static MessageType fromString(const QString& name);
    static const QList<MessageType>& values();

    QString name() const;
    // "MessageType." followed by the name.
    QString toString() const;
    int index() const { return static_cast<int>(m_value); }

private:
    Value m_value;
};
