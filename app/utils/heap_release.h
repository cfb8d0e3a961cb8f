#pragma once

// Hands the free pages of every heap arena back to the system (glibc keeps
// freed memory for reuse). True when any page went back; false where the C
// library has no such call.
bool releaseFreeHeap();
