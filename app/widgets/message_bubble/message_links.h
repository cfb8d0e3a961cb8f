#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QUrl>

// One address found in a message text, by its place in that text.
struct LinkMatch {
    int start = 0;
    int length = 0;
    QString text;
    bool operator==(const LinkMatch&) const = default;
};

// Addresses in message texts: full http(s) addresses, "www." addresses and
// bare domains with a known ending.
class MessageLinks {
public:
    MessageLinks() = delete;

    static const QRegularExpression& pattern();
    static QList<LinkMatch> find(const QString& text);
    // The address to open for a matched text: the text itself when it starts
    // with "http://" or "https://" (case-sensitive), else "https://" + text.
    static QString addressFor(const QString& matchedText);
    // Whether the address is one a browser can be asked to open.
    static bool canOpen(const QUrl& url);
};
