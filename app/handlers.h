// Start and the exit sequence: what ties the server, the hosts editor and
// the window together. Each handler runs on the window thread, on the
// editor the program's start built.
#pragma once

class HostsEditor;

void on_start_click(HostsEditor& editor);      // starts the server, then writes the hosts lines
void on_exit_click(HostsEditor& editor);       // the exit sequence
void on_main_destroying(HostsEditor& editor);  // the exit sequence (close box, Close, Alt+F4, end of session)
