#pragma once

#include <QDate>
#include <QString>
#include <QTime>
#include <QtGlobal>

// The local calendar day and clock time of an instant, for lists that turn
// thousands of instants into days and times. A QDateTime's local conversion
// has the C library look at the zone's file again on every call (a file
// status call each); here the library's zone is used as it stands and
// looked at again at most once a second, so a zone changed while the program
// runs still shows within a second.
namespace LocalTime {

struct Parts {
    QDate date;
    QTime time;
};

Parts of(qint64 msecsSinceEpoch);
// The local calendar day now.
QDate today();
// A day as the user's locale writes it short ("12/7/26" in the United
// States, "07.12.26" in Germany): the one form of a full date on screen.
QString shortDate(const QDate& day);

} // namespace LocalTime
