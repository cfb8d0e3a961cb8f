#pragma once

#include <algorithm>

// The entry of a small cache to drop first: the one whose lastUse stamp is
// the lowest. The cache must not be empty.
template <class Cache>
auto leastRecentlyUsed(Cache& entries)
{
    return std::min_element(entries.begin(), entries.end(),
                            [](const auto& a, const auto& b) { return a.lastUse < b.lastUse; });
}
