/*
 * Forwards a message to its target; a null handle yields FALSE.
 */
#include "post_message.h"

BOOL PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (hWnd == nullptr)
        return FALSE;
    hWnd->post(message, wParam, lParam);
    return TRUE;
}
