#include "database/chat_list_refresh.h"

#include <QSet>

#include <algorithm>
#include <compare>
#include <span>
#include <utility>

namespace {

// Years 0 to 9999: the store's text of a UTC time there has a fixed-width date.
constexpr qint64 kFixedWidthFrom = -62'167'219'200LL * 1'000'000;
constexpr qint64 kFixedWidthUntil = 253'402'300'800LL * 1'000'000;

bool hasFixedWidthText(const DateTime& time)
{
    return time.isUtc() && time.microsecondsSinceEpoch() >= kFixedWidthFrom
           && time.microsecondsSinceEpoch() < kFixedWidthUntil;
}

// The order of a UTC time's store text, "YYYY-MM-DDTHH:MM:SS.mmm[uuu]Z":
// the millisecond, then the microseconds when there are any; the "Z" of a
// time without them sorts after every digit.
std::pair<qint64, qint64> textOrder(const DateTime& time)
{
    const qint64 micros = time.microsecondsSinceEpoch();
    qint64 millis = micros / 1000;
    qint64 rest = micros % 1000;
    if (rest < 0) {
        --millis;
        rest += 1000;
    }
    return {millis, rest == 0 ? 1000 : rest};
}

// As SQLite compares the stored texts (none is the least), without writing
// them out but for local times and far years.
std::strong_ordering compareStored(const std::optional<DateTime>& a, const std::optional<DateTime>& b)
{
    if (!a || !b)
        return a.has_value() <=> b.has_value();
    if (hasFixedWidthText(*a) && hasFixedWidthText(*b))
        return textOrder(*a) <=> textOrder(*b);
    return QString::compare(a->toSqlText(), b->toSqlText()) <=> 0;
}

struct Entering {
    const Chat* chat;
    bool readNow; // read for this list, not for the one before
};

// The base list without the chats leaving it and with the entering ones
// (in list order) in their places; placedAt gets where the ones read now
// land. A base nobody else holds gives its rows up instead of copies.
QList<Chat> merged(QList<Chat> base, const QSet<QString>& leaving, std::span<const Entering> entering,
                   QList<qsizetype>& placedAt)
{
    // Where each entering chat goes among the base rows; the rows it
    // replaces hold their old places meanwhile.
    QList<qsizetype> before;
    before.reserve(qsizetype(entering.size()));
    for (const Entering& e : entering)
        before.append(std::lower_bound(base.cbegin(), base.cend(), *e.chat, listedBefore) - base.cbegin());

    const bool owned = base.isDetached();
    QList<Chat> out;
    out.reserve(base.size() + qsizetype(entering.size()));
    std::size_t next = 0;
    const auto enterUpTo = [&](qsizetype at) {
        for (; next < entering.size() && before.at(qsizetype(next)) == at; ++next) {
            if (entering[next].readNow)
                placedAt.append(out.size());
            out.append(*entering[next].chat);
        }
    };
    for (qsizetype i = 0; i < base.size(); ++i) {
        enterUpTo(i);
        if (leaving.contains(base.at(i).id))
            continue;
        if (owned)
            out.append(std::move(base[i]));
        else
            out.append(base.at(i));
    }
    enterUpTo(base.size());
    return out;
}

} // namespace

bool listedBefore(const Chat& a, const Chat& b)
{
    if (a.isPinned != b.isPinned)
        return a.isPinned;
    if (const auto order = compareStored(a.lastMessageAt, b.lastMessageAt); order != 0)
        return order > 0;
    return a.id < b.id;
}

ChatListChange ChatListRefresh::apply(const ChatListChange& last, QList<Chat> readAgain)
{
    ChatListDelta delta{.since = last.serial, .readAgain = {}, .placedAt = {}};
    QSet<QString> leaving;
    QList<Entering> entering;
    for (const Chat& chat : std::as_const(readAgain)) {
        delta.readAgain.append(chat.id);
        leaving.insert(chat.id);
        if (!chat.isArchived)
            entering.append({&chat, true});
    }
    // The list before the last one, once nobody else holds it, is the
    // last one but for the chats read to make that.
    QList<Chat> base;
    if (m_handedOver != 0 && m_handedOver == last.serial && m_before.isDetached()) {
        base = std::exchange(m_before, {});
        for (const Chat& chat : std::as_const(m_readBefore)) {
            if (leaving.contains(chat.id))
                continue;
            leaving.insert(chat.id);
            if (!chat.isArchived)
                entering.append({&chat, false});
        }
    } else {
        base = last.chats;
    }
    std::sort(entering.begin(), entering.end(),
              [](const Entering& a, const Entering& b) { return listedBefore(*a.chat, *b.chat); });

    ChatListChange next{.chats = {}, .serial = ChatListChange::nextSerial(), .delta = std::nullopt};
    next.chats = merged(std::move(base), leaving, entering, delta.placedAt);
    next.delta = std::move(delta);
    m_handedOver = next.serial;
    m_before = last.chats;
    m_readBefore = std::move(readAgain);
    return next;
}
