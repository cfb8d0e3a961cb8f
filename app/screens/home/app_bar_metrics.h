#pragma once

// The height of every bar at the top of a screen: app bars, the list's
// header and the conversation's title bar, so that two panes side by side
// draw one line under their bars.
inline constexpr int kAppBarHeight = 56;
