#pragma once

#include <string>
#include <vector>

// Opens a new console for the process and points the standard streams at it.
void OpenDebugConsole();

// The command line's arguments without the program name, as UTF-8 texts in
// order; empty when the command line cannot be split.
std::vector<std::string> CollectEntryArguments();

// Strict UTF-16 to UTF-8; "" for no text, an empty text or invalid UTF-16.
std::string WideToUtf8(const wchar_t* utf16);
