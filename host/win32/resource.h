#pragma once

// The program's icon group, also the window class icon.
#define IDI_APP_ICON 101
