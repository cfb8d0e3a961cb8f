#pragma once

namespace yorv::local {

// Hands the heap's free pages back to the system soon, at most once every
// couple of seconds: what a closed connection held is freed, but the C
// library keeps freed pages for reuse, so without this the server's
// resident size stays at its peak after a large client has gone.
void releaseFreedMemorySoon();

} // namespace yorv::local
