#pragma once

#include <QCoroTask>
#include <QString>

namespace yorv::plugins {

// What the session says of the keychain behind a request that failed; asked
// because a locked keychain whose unlock prompt is dismissed (or cannot be
// shown) answers a read with "entry not found", as if the key were gone.
enum class KeychainState {
    noService, // no keychain service runs or can be started on the session bus
    locked,    // the entry, or a collection that may hold it, is locked
    answers,   // a keychain answers and nothing of it is locked
    unknown,   // no way to ask (another kind of keychain, another platform)
};

// Asks the Secret Service on the session bus (D-Bus) about the entry that
// QtKeychain keeps for that service and account. Never throws.
QCoro::Task<KeychainState> askKeychain(QString service, QString account);

// How a failed keychain request ends, from QtKeychain's error and the state
// the session reports.
enum class KeychainFailure {
    noService, // "No keychain service is running": nothing can be stored
    locked,    // locked: the same request succeeds once the user unlocks it
    refused,   // it answers and refused (denied, or cannot create the entry)
    missing,   // it answers, unlocked, and holds no such entry
};

// `keychainError` is QtKeychain's QKeychain::Error value.
KeychainFailure classifyKeychainFailure(int keychainError, KeychainState state);

} // namespace yorv::plugins
