#pragma once

#include <QString>

#include <optional>

// The delivery state of a message, stored by its name in the "status"
// column and reported by the backend in the same words. Statuses only move
// forward: sending, sent, delivered, read. "failed", "pending" and any text
// outside the list rank below "sending", so a request for one of them never
// replaces a stored status; a resend moves a failed message back to
// "sending" because "sending" ranks above "failed".
class MessageStatus {
public:
    enum Value { failed, pending, sending, sent, delivered, read };

    constexpr MessageStatus(Value value) : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    // The status of that exact name, or none for any other text.
    static std::optional<MessageStatus> fromName(const QString& name);
    QString name() const;

    // The one order of statuses: 0 for "failed", "pending" and unknown
    // text, then 1 "sending", 2 "sent", 3 "delivered", 4 "read".
    int rank() const;
    static int rank(const QString& name);
    // Whether requested moves a message forward from stored.
    static bool isForward(const QString& stored, const QString& requested);
    // "delivered" and "read": the statuses a receiver acknowledges.
    static bool isAcknowledged(const QString& name);
    // "pending" and "sending": an own message not yet taken by the backend.
    bool isBeingSent() const { return m_value == pending || m_value == sending; }
    static bool isBeingSent(const QString& name);

private:
    Value m_value;
};
