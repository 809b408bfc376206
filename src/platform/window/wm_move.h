#pragma once
// Moving a frameless window through the window manager under X11.

struct SDL_Window;

namespace kolu::window {

// Hands the pointer to the window manager's move of the window (EWMH _NET_WM_MOVERESIZE) with
// the pointer at root_x, root_y and the first button held, and gives SDL the release it will
// not see, so the next press counts. False when no window manager offers the move (bare X
// server) or the window is not an X11 one.
bool StartWindowManagerMove(SDL_Window* window, int root_x, int root_y);

// The pointer's place on the root window, asked of the X server (SDL's global pointer state is
// only as fresh as its last raw input event, and event positions are relative to where the
// window was). False when the window is not an X11 one.
bool PointerOnRoot(SDL_Window* window, int* root_x, int* root_y);

}  // namespace kolu::window
