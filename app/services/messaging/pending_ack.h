#pragma once

#include <QDateTime>
#include <QString>

// One acknowledgement waiting to be sent: the message and when it was queued.
struct PendingAck {
    QString messageId;
    QDateTime timestamp;
};
