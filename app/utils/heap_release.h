#pragma once

// Hands the free pages of every heap arena back to the system (glibc keeps
// freed memory for reuse). True when any page went back; false where the C
// library has no such call.
bool releaseFreeHeap();

// Large blocks (512 KiB and up: a preferences file's text, a list of
// thousands of conversations) are mapped on their own and go back to the
// system when freed. glibc otherwise raises that bound to each large block
// freed, after which such blocks stay in the heap for good. Called once, as
// the process starts.
void mapLargeBlocksApart();
