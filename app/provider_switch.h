// Switching provider while serving: the page's POST /provider and the
// console's keys 1-6. One careful hosts edit from the provider in effect to
// the new one (HostsEditor::switch_to); once the file holds the new lines
// the responder's rule and the window's checked radio move with it (the
// radios stay disabled), and the DNS cache is flushed. The counts and the
// last race stay as they are.
#pragma once

#include <string_view>

#include "common/text.h"

class HostsEditor;

// The answer a switch gives, as the page's route sends it.
struct SwitchAnswer {
  int status = 200;  // 200 in effect, 400 no such provider, 409 busy, 500 the edit failed
  Text body;         // {"provider": NAME} on 200, else the reason as text
};

// Set once by the program: the editor Start and Exit use.
void set_switch_editor(HostsEditor* editor);

// Window thread: switches to the provider of that ASCII name.
SwitchAnswer switch_provider(std::string_view name);

// Any thread: a switch, Start's or the exit sequence's hosts edit runs now.
bool hosts_edit_running();
// Window thread: held by Start and the exit sequence around their edits.
class HostsEditMark {
 public:
  HostsEditMark();
  ~HostsEditMark();
  HostsEditMark(const HostsEditMark&) = delete;
  HostsEditMark& operator=(const HostsEditMark&) = delete;

 private:
  bool owner_;
};

// Why the last switch failed, for the page; empty after one that worked.
Text last_switch_error();

// A worker's POST /provider, body `radio=NAME`: the switch runs on the
// window thread and this waits for it, bounded, so the worker is never
// held for long (a window thread that is ending answers nothing).
SwitchAnswer provider_post(std::string_view request);

// Window thread. The exit sequence, before it holds this thread in the
// server's stop: every POST still waiting answers 409 at once, and so does
// every later one. Start allows them again.
void end_switch_waits();
void allow_switch_waits();
