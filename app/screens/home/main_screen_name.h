#pragma once

// The home screen's class name: the shell recognises the first route by it.
inline constexpr const char kMainScreenClassName[] = "MainScreen";
