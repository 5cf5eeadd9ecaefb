// Test-only: reads and drives the program's windows from another process in
// the same Wine prefix, as a user would with the mouse, but with the means to
// read text and state. One command per run; texts are printed as UTF-8.
//
//   box TITLE MS             wait for a message box; print its text and icon
//   dismiss TITLE            press the box's OK button (posted)
//   window TITLE             print visibility, rectangle and screen size
//   wait-visible TITLE MS    wait until the window is visible
//   wait-gone TITLE MS       wait until no window with this title exists
//   controls TITLE           one line per control of the window
//   click TITLE CAPTION      post BM_CLICK to the control with that caption
//   close TITLE              post WM_CLOSE to the window
//   end-session TITLE        post WM_ENDSESSION (TRUE) to the window
//   hold PATH FLAG MS        open PATH for reading sharing only reading,
//                            print "held", keep it until FLAG exists or MS pass
//   foreground               print the title of the foreground window
//   click-wait TITLE CAPTION DIALOG MS
//                            click as above, then wait for a visible window
//                            titled DIALOG; print how long it took (ms=N)
//   list TITLE               the report-view list of the window: its column
//                            titles and its rows, cells split by '|'
//   key TITLE esc|enter      post the key to the control with the focus
//   ping TITLE               how long the window's thread takes to answer (ms=N)
//   front-other MS           show a window of our own ("e2e other") in front,
//                            print "front", keep it for MS
//
// Exit code 0 on success, 1 when the window or control is not found or the
// wait runs out, 2 on a usage error.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring text_of(HWND h) {
  wchar_t buf[1024];
  int n = GetWindowTextW(h, buf, 1024);
  return std::wstring(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::wstring class_of(HWND h) {
  wchar_t buf[256];
  int n = GetClassNameW(h, buf, 256);
  return std::wstring(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Texts in the output stay on one line.
std::string escaped(const std::wstring& w) {
  std::string out;
  for (char c : utf8(w)) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

struct Find {
  std::wstring title;
  bool box_only;
  HWND found;
};

BOOL CALLBACK find_top(HWND h, LPARAM lp) {
  auto* f = reinterpret_cast<Find*>(lp);
  if (text_of(h) != f->title) return TRUE;
  if (f->box_only && (class_of(h) != L"#32770" || !IsWindowVisible(h))) return TRUE;
  f->found = h;
  return FALSE;
}

HWND find_window(const std::wstring& title, bool box_only) {
  Find f{title, box_only, nullptr};
  EnumWindows(find_top, reinterpret_cast<LPARAM>(&f));
  return f.found;
}

template <typename Pred>
bool wait_for(int ms, Pred pred) {
  DWORD start = GetTickCount();
  for (;;) {
    if (pred()) return true;
    if (GetTickCount() - start > static_cast<DWORD>(ms)) return false;
    Sleep(20);
  }
}

BOOL CALLBACK collect(HWND h, LPARAM lp) {
  reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h);
  return TRUE;
}

std::vector<HWND> descendants(HWND top) {
  std::vector<HWND> all;
  EnumChildWindows(top, collect, reinterpret_cast<LPARAM>(&all));
  return all;
}

const char* icon_kind(HWND box) {
  // Windows gives the icon id 0x14, Wine another: take the SS_ICON static.
  HWND icon = nullptr;
  for (HWND c : descendants(box)) {
    if (class_of(c) == L"Static" && (GetWindowLongW(c, GWL_STYLE) & SS_TYPEMASK) == SS_ICON && IsWindowVisible(c)) icon = c;
  }
  if (!icon) return "none";
  HICON h = reinterpret_cast<HICON>(SendMessageW(icon, STM_GETICON, 0, 0));
  // Icon handles cannot be compared across processes (nor read from here),
  // so only whether there is one is told; the unit tests pin the style.
  return h ? "yes" : "none";
}

int cmd_box(const std::wstring& title, int ms) {
  HWND box = nullptr;
  if (!wait_for(ms, [&] { return (box = find_window(title, true)) != nullptr; })) return 1;
  HWND text = GetDlgItem(box, 0xFFFF);
  int buttons = 0;
  for (HWND c : descendants(box)) {
    if (class_of(c) == L"Button" && IsWindowVisible(c)) ++buttons;
  }
  std::printf("text=%s\nicon=%s\nbuttons=%d\nowner=%d\n", escaped(text ? text_of(text) : L"").c_str(), icon_kind(box),
              buttons, GetWindow(box, GW_OWNER) != nullptr ? 1 : 0);
  return 0;
}

int cmd_dismiss(const std::wstring& title) {
  HWND box = find_window(title, true);
  if (!box) return 1;
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  return 0;
}

int cmd_window(const std::wstring& title) {
  HWND w = find_window(title, false);
  if (!w) return 1;
  RECT r;
  GetWindowRect(w, &r);
  LONG style = GetWindowLongW(w, GWL_STYLE);
  LONG ex = GetWindowLongW(w, GWL_EXSTYLE);
  HWND owner = GetWindow(w, GW_OWNER);
  std::printf("visible=%d\nenabled=%d\nrect=%ld,%ld,%ld,%ld\nscreen=%d,%d\nstyle=%08lx\nexstyle=%08lx\nowner=%s\n",
              IsWindowVisible(w) ? 1 : 0, IsWindowEnabled(w) ? 1 : 0, r.left, r.top, r.right - r.left,
              r.bottom - r.top, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN),
              static_cast<unsigned long>(style), static_cast<unsigned long>(ex),
              owner ? escaped(text_of(owner)).c_str() : "");
  return 0;
}

int cmd_controls(const std::wstring& title) {
  HWND w = find_window(title, false);
  if (!w) return 1;
  for (HWND c : descendants(w)) {
    HWND parent = GetParent(c);
    RECT r;
    GetWindowRect(c, &r);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    LONG style = GetWindowLongW(c, GWL_STYLE);
    LRESULT check = class_of(c) == L"Button" ? SendMessageW(c, BM_GETCHECK, 0, 0) : 0;
    std::printf("id=%d class=%s parent=%d pos=%ld,%ld size=%ld,%ld style=%08lx visible=%d enabled=%d checked=%d "
                "caption=%s\n",
                GetDlgCtrlID(c), utf8(class_of(c)).c_str(), parent == w ? 0 : GetDlgCtrlID(parent), r.left, r.top,
                r.right - r.left, r.bottom - r.top, static_cast<unsigned long>(style), IsWindowVisible(c) ? 1 : 0,
                IsWindowEnabled(c) ? 1 : 0, check == BST_CHECKED ? 1 : 0, escaped(text_of(c)).c_str());
  }
  return 0;
}

int cmd_click(const std::wstring& title, const std::wstring& caption) {
  HWND w = find_window(title, false);
  if (!w) return 1;
  for (HWND c : descendants(w)) {
    if (text_of(c) == caption) {
      PostMessageW(c, BM_CLICK, 0, 0);  // posted: the handler may open a modal box
      return 0;
    }
  }
  return 1;
}

int cmd_click_wait(const std::wstring& title, const std::wstring& caption, const std::wstring& dialog, int ms) {
  const DWORD start = GetTickCount();
  if (cmd_click(title, caption) != 0) return 1;
  if (!wait_for(ms, [&] {
        HWND d = find_window(dialog, false);
        return d && IsWindowVisible(d);
      })) {
    return 1;
  }
  std::printf("ms=%lu\n", static_cast<unsigned long>(GetTickCount() - start));
  return 0;
}

// The list lives in the program's memory: its items are read through a
// buffer placed there, as no message carries them across processes.
struct RemoteBuffer {
  HANDLE process = nullptr;
  char* at = nullptr;
  static constexpr size_t SIZE = 4096;
  explicit RemoteBuffer(HWND w) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (process) at = static_cast<char*>(VirtualAllocEx(process, nullptr, SIZE, MEM_COMMIT, PAGE_READWRITE));
  }
  ~RemoteBuffer() {
    if (at) VirtualFreeEx(process, at, 0, MEM_RELEASE);
    if (process) CloseHandle(process);
  }
  bool put(const void* data, size_t n, size_t offset = 0) {
    return WriteProcessMemory(process, at + offset, data, n, nullptr) != FALSE;
  }
  std::wstring text(size_t offset) {
    wchar_t buf[512] = {};
    ReadProcessMemory(process, at + offset, buf, sizeof buf - sizeof(wchar_t), nullptr);
    return buf;
  }
};

constexpr size_t TEXT_OFFSET = 1024;  // the item or column record sits before it

std::wstring list_cell(HWND list, RemoteBuffer& remote, int row, int column) {
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = reinterpret_cast<wchar_t*>(remote.at + TEXT_OFFSET);
  item.cchTextMax = 500;
  remote.put(&item, sizeof item);
  SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(remote.at));
  return remote.text(TEXT_OFFSET);
}

std::wstring list_column(HWND list, RemoteBuffer& remote, int column) {
  LVCOLUMNW col{};
  col.mask = LVCF_TEXT;
  col.pszText = reinterpret_cast<wchar_t*>(remote.at + TEXT_OFFSET);
  col.cchTextMax = 500;
  remote.put(&col, sizeof col);
  if (!SendMessageW(list, LVM_GETCOLUMNW, column, reinterpret_cast<LPARAM>(remote.at))) return L"";
  return remote.text(TEXT_OFFSET);
}

int cmd_list(const std::wstring& title) {
  HWND w = find_window(title, false);
  if (!w) return 1;
  HWND list = nullptr;
  for (HWND c : descendants(w)) {
    if (class_of(c) == L"SysListView32") list = c;
  }
  if (!list) return 1;
  RemoteBuffer remote(list);
  if (!remote.at) return 1;
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  const int columns = header ? static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
  std::wstring line;
  for (int c = 0; c < columns; ++c) line += (c ? L"|" : L"") + list_column(list, remote, c);
  std::printf("columns=%s\n", escaped(line).c_str());
  const int rows = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int r = 0; r < rows; ++r) {
    line.clear();
    for (int c = 0; c < columns; ++c) line += (c ? L"|" : L"") + list_cell(list, remote, r, c);
    std::printf("row=%s\n", escaped(line).c_str());
  }
  return 0;
}

int cmd_key(const std::wstring& title, const std::wstring& key) {
  HWND w = find_window(title, false);
  if (!w) return 1;
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(w, nullptr), &info) || !info.hwndFocus) return 1;
  const WPARAM vk = key == L"esc" ? VK_ESCAPE : key == L"enter" ? VK_RETURN : 0;
  if (!vk) return 2;
  // The dialog's own loop takes the key from the queue, as it does a typed one.
  PostMessageW(info.hwndFocus, WM_KEYDOWN, vk, 1);
  PostMessageW(info.hwndFocus, WM_KEYUP, vk, 0xC0000001);
  return 0;
}

int cmd_ping(const std::wstring& title) {
  HWND w = find_window(title, false);
  if (!w) return 1;
  const DWORD start = GetTickCount();
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(w, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &result)) return 1;
  std::printf("ms=%lu\n", static_cast<unsigned long>(GetTickCount() - start));
  return 0;
}

int cmd_post(const std::wstring& title, UINT msg, WPARAM wp) {
  HWND w = find_window(title, false);
  if (!w) return 1;
  PostMessageW(w, msg, wp, 0);
  return 0;
}

int cmd_hold(const std::wstring& path, const std::wstring& flag, int ms) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  std::printf("held\n");
  std::fflush(stdout);
  wait_for(ms, [&] { return GetFileAttributesW(flag.c_str()) != INVALID_FILE_ATTRIBUTES; });
  CloseHandle(h);
  return 0;
}

int cmd_foreground() {
  HWND w = GetForegroundWindow();
  std::printf("%s\n", w ? escaped(text_of(w)).c_str() : "");
  return 0;
}

int cmd_front_other(int ms) {
  HWND w = CreateWindowExW(0, L"STATIC", L"e2e other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 200, 100, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!w) return 1;
  SetForegroundWindow(w);
  DWORD start = GetTickCount();
  bool said = false;
  while (GetTickCount() - start < static_cast<DWORD>(ms)) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (!said && GetForegroundWindow() == w) {
      std::printf("front\n");
      std::fflush(stdout);
      said = true;
    }
    Sleep(10);
  }
  DestroyWindow(w);
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv && argc == 2 && std::wstring(argv[1]) == L"foreground") return cmd_foreground();
  if (!argv || argc < 3) return 2;
  const std::wstring cmd = argv[1], a = argv[2];
  const std::wstring b = argc > 3 ? argv[3] : L"";
  const int ms = argc > 3 ? _wtoi(argv[argc - 1]) : 0;
  if (cmd == L"box" && argc == 4) return cmd_box(a, ms);
  if (cmd == L"dismiss") return cmd_dismiss(a);
  if (cmd == L"window") return cmd_window(a);
  if (cmd == L"wait-visible" && argc == 4) {
    return wait_for(ms, [&] {
             HWND w = find_window(a, false);
             return w && IsWindowVisible(w);
           })
               ? 0
               : 1;
  }
  if (cmd == L"wait-gone" && argc == 4) return wait_for(ms, [&] { return find_window(a, false) == nullptr; }) ? 0 : 1;
  if (cmd == L"controls") return cmd_controls(a);
  if (cmd == L"click-wait" && argc == 6) return cmd_click_wait(a, b, argv[4], ms);
  if (cmd == L"list") return cmd_list(a);
  if (cmd == L"key" && argc == 4) return cmd_key(a, b);
  if (cmd == L"ping") return cmd_ping(a);
  if (cmd == L"click" && argc == 4) return cmd_click(a, b);
  if (cmd == L"close") return cmd_post(a, WM_CLOSE, 0);
  if (cmd == L"end-session") return cmd_post(a, WM_ENDSESSION, TRUE);
  if (cmd == L"hold" && argc == 5) return cmd_hold(a, b, ms);
  if (cmd == L"front-other") return cmd_front_other(_wtoi(a.c_str()));
  return 2;
}
