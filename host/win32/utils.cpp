/*
 * Prepares the process for the entry code: output to a new console, and the command line as UTF-8.
 * CollectEntryArguments converts each argument through WideToUtf8, so one with invalid UTF-16
 * becomes an empty text but keeps its position.
 */
#include "host/win32/utils.h"

#include "engine/yorv_engine.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <iostream>
#include <io.h>

void OpenDebugConsole()
{
    // Fails when the process already has a console; the streams then stay as they are.
    if (!::AllocConsole())
        return;
    FILE* unused = nullptr;
    if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0)
        _dup2(_fileno(stdout), 1);
    if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0)
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
    yorv::engine::resyncOutputStreams();
}

std::vector<std::string> CollectEntryArguments()
{
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr)
        return {};
    std::vector<std::string> arguments;
    // The first element is the program.
    for (int i = 1; i < argc; ++i)
        arguments.push_back(WideToUtf8(argv[i]));
    ::LocalFree(argv);
    return arguments;
}

std::string WideToUtf8(const wchar_t* utf16)
{
    if (utf16 == nullptr)
        return {};
    // The length includes the terminator; 1 is an empty text, 0 a failure.
    const int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1)
        return {};
    std::string utf8(static_cast<std::size_t>(length - 1), '\0');
    // Counted without the terminator, so the output fills the string exactly: "é" is 1 unit,
    // length is 3, and 2 bytes are written.
    const int characters = static_cast<int>(std::wcslen(utf16));
    const int converted = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16, characters, utf8.data(),
                                                length - 1, nullptr, nullptr);
    if (converted == 0)
        return {};
    return utf8;
}
