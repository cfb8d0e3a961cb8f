#pragma once

#include <string>
#include <vector>

namespace yorv::host {

// An argument as the system hands it over (UTF-8 on Linux): the same text
// when it is valid UTF-8, "" otherwise (or for none).
std::string LocalToUtf8(const char* text);

// The program's arguments without its name, each through LocalToUtf8, in
// order; an invalid one keeps its place as "".
std::vector<std::string> CollectEntryArguments(int argc, const char* const* argv);

} // namespace yorv::host
