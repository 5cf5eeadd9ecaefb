// The native front end's input: the signals that end a console program
// (Ctrl-C, SIGTERM, SIGHUP) close the window, so the exit sequence runs and
// the hosts file is put back; SIGWINCH and the keys go to the front. One
// thread reads both, so no other thread's system call is interrupted.
#pragma once

#include <functional>

struct ConsoleInputHooks {
  std::function<void(char key)> on_key;  // a decoded key while no box waits; Enter is '\n'
  std::function<void()> on_resize;       // the terminal's size changed
  std::function<void()> on_turn;         // each turn of the loop, at least ten a second
};

// Main thread, before any other thread starts: the handled signals are
// blocked everywhere but the input thread and written to its pipe.
void install_signal_handling();
// The input thread; it runs until the process ends.
void start_input_thread(ConsoleInputHooks hooks);

// A box waits for the Enter the input thread reads: while one is open,
// Enter dismisses it and no other key counts. Any thread.
// Opens one; returns what until_enter compares against.
unsigned open_box();
// Until Enter was pressed after open_box gave `seen`, or the input ended;
// `pump` runs between looks.
void wait_for_enter(unsigned seen, const std::function<void()>& pump);
// Closes one; true when it was the last open.
bool close_box();
bool box_open();
// False once standard input ended: nobody can press Enter any more.
bool input_open();
