#pragma once

#include "bench/support/bench_support.h"

#include <QCoroTask>
#include <QString>

#include <functional>

namespace yorv::bench {

// Wires this process as one messenger client the way the headless peer
// does: backend client, in-memory keys, preferences and store in dataDir.
// Call once, before the first account signs in.
void setUpProcessClient(const QString& dataDir);

// Signs the account up (or in), publishes its keys and opens its store.
// Returns the user id; throws on failure.
QCoro::Task<QString> signInProcessClient(QString url, QString anonKey, QString username);

} // namespace yorv::bench
