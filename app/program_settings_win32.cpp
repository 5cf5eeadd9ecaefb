#include <windows.h>

#include "app/program_settings.h"
#include "common/message_box.h"

namespace {

const char* const SETTINGS_NAME = "tovrendi.ini";

}  // namespace

Text default_settings_path() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return SETTINGS_NAME;
  Text dir(path, n);
  const size_t slash = dir.find_last_of('\\');
  return (slash == Text::npos ? Text() : dir.substr(0, slash + 1)) + SETTINGS_NAME;
}

Text settings_file_shown_name() { return SETTINGS_NAME; }

void load_settings_at_start() {
  if (settings_loaded()) return;
  const SettingsInUse& s = load_settings(default_settings_path(), false);
  if (s.refused()) {
    show_message_box(settings_fault_text(SETTINGS_NAME, s.refusal), "Tips", MSGBOX_OK | MSGBOX_ICON_INFORMATION);
  }
}
