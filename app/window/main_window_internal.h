// The contract between the window's shared part (main_window_shared.cpp)
// and its two implementations (main_window_win32.cpp, main_window_model.cpp).
// Nothing outside app/window/ uses it.
#pragma once

#include "app/window/main_window.h"

// Window thread: the label's caption was set to `caption`.
void note_glyph_caption(const Text& caption);
// The caption the label should show now.
const char* glyph_caption();
// Window thread: a click on `id` or a close arrived; runs its handler unless
// delivery has stopped.
void deliver_click(Control id);
void deliver_close();
// The platform's own part of refresh_glyph: the label's caption, without noting it
// as a caption set from outside.
void show_glyph_caption(const char* caption);
