#include <windows.h>

#include "app/program.h"
#include "hosts/hosts_guard.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  if (is_hosts_guard_process()) {
    wire_hosts_editor();
    return run_hosts_guard();
  }
  return app_main();
}
