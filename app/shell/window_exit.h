#pragma once

// The window's last steps on its data folder, in this order: as its window
// goes it stops listening, so a later start finds nobody and waits for the
// folder; once the event loop ends it sends the acknowledgements still
// waiting for their batch (a few seconds at most), frees the folder for
// that start, then stops its transfers and only then frees the transfer
// queue, so no other process's files are touched by this one.
class WindowExit {
public:
    WindowExit() = delete;

    // Called once, by the window's process, after it claimed the folder.
    static void install();
};
