#pragma once

#include <QHash>
#include <QString>

namespace yorv::local {

// Paces password sign-ins by their failures, never locking an account.
// Failures are counted per client address and e-mail: past a free
// allowance, that pair's further attempts are checked one at a time, each a
// growing delay after the one before (1 s, doubling up to 16 s), so guessing
// goes no faster however many attempts run at once; only an attempt whose
// turn is over twenty seconds away (longer than a client waits) is refused,
// to be tried again when it would have come. The account's owner on another
// address is never slowed.
// Failures are counted per address alone too (for an address that tries
// many e-mails): past three times the allowance, each attempt from it waits
// the growing delay before its check, but is never refused, and an e-mail
// that has signed in from the address is not slowed by them. A right
// password forgets the failures of its address and e-mail; all failures are
// forgotten a quarter of an hour after the last.
class SignInPacer {
public:
    // `freeFailures` per address and e-mail; three times as many per address.
    explicit SignInPacer(int freeFailures, int maxKeys = 10000);

    struct Turn {
        qint64 waitMs = 0;           // check the attempt this long from now
        int retryAfterSeconds = 0;   // > 0: refused, its turn too far off
    };
    // Takes the next turn of an attempt for `email` from `address`.
    Turn take(const QString& address, const QString& email, qint64 nowMs);
    // How the checked attempt ended.
    void failed(const QString& address, const QString& email, qint64 nowMs);
    void succeeded(const QString& address, const QString& email, qint64 nowMs);
    // The attempt could not be checked: its turn is given back uncounted.
    void cancelled(const QString& address, const QString& email);

    static constexpr qint64 kFirstDelayMs = 1000;
    static constexpr qint64 kMaxDelayMs = 16000;
    static constexpr qint64 kMaxWaitMs = 20000;
    static constexpr qint64 kForgetMs = 15 * 60 * 1000;

private:
    struct Record {
        int failures = 0;
        int pending = 0;          // turns taken, not yet checked
        qint64 lastFailureMs = 0;
        qint64 nextTurnMs = 0;
    };
    static QString pairKey(const QString& address, const QString& email);
    // The key's record, a fresh one when its failures are forgotten; null
    // when the table is full of live records.
    Record* record(QHash<QString, Record>& table, const QString& key, qint64 nowMs);
    void dropForgotten(QHash<QString, Record>& table, qint64 nowMs);
    // Holds a turn of `r` from `at` on, as if the attempt will fail.
    static void reserve(Record& r, int freeFailures, qint64 at);
    static bool paced(const Record* r, int freeFailures) { return r && r->failures + r->pending >= freeFailures; }
    enum class Outcome { Failed, Succeeded, Cancelled };
    void finished(const QString& address, const QString& email, qint64 nowMs, Outcome outcome);

    int m_freePerPair;
    int m_freePerAddress;
    int m_maxKeys;
    QHash<QString, Record> m_pairs;
    QHash<QString, Record> m_addresses;
    // Address and e-mail pairs that signed in, with when.
    QHash<QString, qint64> m_signedIn;
};

} // namespace yorv::local
