// Start and the exit sequence: what ties the server, the hosts editor and
// the window together. Each handler runs on the window thread.
#pragma once

void on_start_click();      // starts the server, then writes the hosts lines
void on_exit_click();       // the exit sequence
void on_main_destroying();  // the exit sequence (close box, Close, Alt+F4, end of session)
