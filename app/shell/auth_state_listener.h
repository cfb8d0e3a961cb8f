#pragma once

namespace yorv::backend {
class AuthClient;
}

// Follows the backend client's sign-in events for the life of the process:
// every event is logged, refreshed tokens go to the secure token store, and
// a deleted account is logged as unexpected, since it may need a new sign-in.
class AuthStateListener {
public:
    AuthStateListener() = delete;

    static void subscribe(yorv::backend::AuthClient& auth);
};
