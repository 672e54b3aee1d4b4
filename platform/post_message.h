#pragma once
// Posted notifications: what a window handle stands for in this program.
//
// A NotifyTarget receives messages posted from any thread, the MIDI output
// layer's callback thread included. post() must never block for long and
// must never call back into the poster.
#include "win_types.h"

class NotifyTarget {
public:
    // Called on any thread.
    virtual void post(UINT message, WPARAM wParam, LPARAM lParam) = 0;

protected:
    ~NotifyTarget() = default;
};

using HWND = NotifyTarget*;

// Posts to the target; a null target does nothing. Returns FALSE then.
BOOL PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
