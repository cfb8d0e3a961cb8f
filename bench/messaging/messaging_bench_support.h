#pragma once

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

// This process's resident memory, in MiB; -1 when it cannot be read.
double residentMiB();

// Runs events until condition() holds or deadlineMs pass.
bool spinUntil(const std::function<bool()>& condition, int deadlineMs = 30000);
// The same for a condition that costs a query: it is looked at once every
// checkEveryMs, with events running in between.
bool spinUntilChecked(const std::function<bool()>& condition, int checkEveryMs, int deadlineMs);

} // namespace yorv::bench
