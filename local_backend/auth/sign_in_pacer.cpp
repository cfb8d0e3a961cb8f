/*
 * Decides how long each password sign-in waits, from counts kept per address and e-mail pair and
 * per address alone. take reads both records, fixes the wait and marks the attempt pending in
 * both. Each attempt it lets through must then end in exactly one call of failed, succeeded or
 * cancelled, which all settle the same two records through finished. Times come from the caller,
 * so one clock must serve all calls.
 */
#include "auth/sign_in_pacer.h"

#include <algorithm>

namespace yorv::local {

namespace {

// How long a sign-in from an address keeps its e-mail clear of that
// address's pacing.
constexpr qint64 kSignedInMemoryMs = 24LL * 60 * 60 * 1000;

// The delay after the n-th failure past the allowance (n >= 1).
qint64 delayAfter(int excess)
{
    // With an excess of 1 the delay is 1000 ms, with 3 it is 4000 and from 5 on 16000. The clamp
    // keeps the shift small however many failures pile up.
    const int doublings = std::clamp(excess - 1, 0, 8);
    return std::min(SignInPacer::kFirstDelayMs << doublings, SignInPacer::kMaxDelayMs);
}

} // namespace

SignInPacer::SignInPacer(int freeFailures, int maxKeys)
    : m_freePerPair(freeFailures), m_freePerAddress(freeFailures * 3), m_maxKeys(maxKeys)
{
}

QString SignInPacer::pairKey(const QString& address, const QString& email)
{
    return address + u'\n' + email;
}

SignInPacer::Record* SignInPacer::record(QHash<QString, Record>& table, const QString& key, qint64 nowMs)
{
    auto it = table.find(key);
    if (it == table.end()) {
        if (table.size() >= m_maxKeys)
            dropForgotten(table, nowMs);
        if (table.size() >= m_maxKeys)
            return nullptr;   // untracked: the address's own record still paces it
        it = table.insert(key, Record{});
    } else if (it->pending == 0 && nowMs - it->lastFailureMs > kForgetMs) {
        *it = Record{};
    }
    // The pointer holds only until the same table next gains or loses an entry.
    return &*it;
}

void SignInPacer::dropForgotten(QHash<QString, Record>& table, qint64 nowMs)
{
    table.removeIf([nowMs](const auto& entry) {
        const Record& r = entry.value();
        return r.pending == 0 && (r.failures == 0 || nowMs - r.lastFailureMs > kForgetMs);
    });
}

void SignInPacer::reserve(Record& r, int freeFailures, qint64 at)
{
    // Pending attempts count as failures here. With an allowance of 5, 4 failures and 1 pending
    // give an excess of 1, so the next turn comes 1 s after this one.
    r.nextTurnMs = at + delayAfter(r.failures + r.pending - freeFailures + 1);
}

SignInPacer::Turn SignInPacer::take(const QString& address, const QString& email, qint64 nowMs)
{
    const QString key = pairKey(address, email);
    Record* pair = record(m_pairs, key, nowMs);
    Record* byAddress = record(m_addresses, address, nowMs);
    const auto signedIn = m_signedIn.constFind(key);
    const bool known = signedIn != m_signedIn.constEnd() && nowMs - *signedIn < kSignedInMemoryMs;
    const bool pairPaced = paced(pair, m_freePerPair);
    qint64 turn = nowMs;
    if (pairPaced)
        turn = std::max(turn, pair->nextTurnMs);
    // Refusal comes before any count changes, so a refused attempt must not be reported as ended:
    // that would settle another attempt's turn. The wait is rounded up, so 20500 ms gives 21
    // seconds.
    if (turn - nowMs > kMaxWaitMs)
        return Turn{0, static_cast<int>((turn - nowMs + 999) / 1000)};
    if (pairPaced)
        reserve(*pair, m_freePerPair, turn);
    // The address's failures delay each of its attempts, one by one, and
    // never refuse one: they are other accounts' attempts too.
    if (!known && paced(byAddress, m_freePerAddress))
        turn = std::max(turn, nowMs + delayAfter(byAddress->failures + byAddress->pending - m_freePerAddress + 1));
    if (pair)
        ++pair->pending;
    if (byAddress)
        ++byAddress->pending;
    return Turn{turn - nowMs, 0};
}

void SignInPacer::failed(const QString& address, const QString& email, qint64 nowMs)
{
    finished(address, email, nowMs, Outcome::Failed);
}

void SignInPacer::cancelled(const QString& address, const QString& email)
{
    finished(address, email, 0, Outcome::Cancelled);
}

void SignInPacer::succeeded(const QString& address, const QString& email, qint64 nowMs)
{
    finished(address, email, nowMs, Outcome::Succeeded);
    const QString key = pairKey(address, email);
    // Expired entries are swept only when a new pair meets a full table. If none has expired, the
    // pair is not remembered and stays subject to its address's pacing.
    if (m_signedIn.size() >= m_maxKeys && !m_signedIn.contains(key))
        m_signedIn.removeIf([nowMs](const auto& entry) { return nowMs - entry.value() >= kSignedInMemoryMs; });
    if (m_signedIn.size() < m_maxKeys || m_signedIn.contains(key))
        m_signedIn.insert(key, nowMs);
}

void SignInPacer::finished(const QString& address, const QString& email, qint64 nowMs, Outcome outcome)
{
    const auto settle = [&](QHash<QString, Record>& table, const QString& key, int freeFailures, bool forgetOnSuccess) {
        const auto it = table.find(key);
        if (it == table.end())
            return;
        Record& r = *it;
        r.pending = std::max(0, r.pending - 1);
        if (outcome == Outcome::Failed) {
            ++r.failures;
            r.lastFailureMs = nowMs;
            // The maximum keeps turns already handed out to waiting attempts, so a failure can
            // push the next turn back but never bring it forward.
            if (r.failures >= freeFailures)
                r.nextTurnMs = std::max(r.nextTurnMs, nowMs + delayAfter(r.failures - freeFailures + 1));
        } else if (outcome == Outcome::Succeeded && forgetOnSuccess) {
            r.failures = 0;
            r.nextTurnMs = 0;
        }
        // A record with nothing pending and no failures says no more than a fresh one, so it is
        // erased to free its place under m_maxKeys.
        if (r.pending == 0 && r.failures == 0)
            table.erase(it);
    };
    settle(m_pairs, pairKey(address, email), m_freePerPair, true);
    settle(m_addresses, address, m_freePerAddress, false);
}

} // namespace yorv::local
