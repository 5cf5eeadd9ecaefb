#include <windows.h>

#include "app/guard.h"
#include "app/program.h"
#include "hosts/hosts_editor.h"
#include "hosts/hosts_guard.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  if (is_hosts_guard_process()) return run_guard();
  // The platform's own hosts file, with the program's waits.
  HostsEditor editor;
  return app_main(editor);
}
