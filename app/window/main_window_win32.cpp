// The real main window: one top-level window with a fixed single border, a
// group box and its ten children, DEFAULT_GUI_FONT everywhere.
#include <windows.h>
#include <commctrl.h>

#include <memory>

#include "app/window/main_window_internal.h"

namespace {

constexpr UINT WM_APP_CLICK = WM_APP + 2;  // wParam: the control id
constexpr UINT WM_APP_TASK = WM_APP + 3;   // lParam: a std::function<void()> of run_on_window_thread
// The glyph's caption follows its state on this timer: ten times a second
// at most, however many requests the workers answer.
constexpr UINT_PTR GLYPH_TIMER_ID = 1;
constexpr UINT GLYPH_TIMER_MS = 100;
constexpr const char* CLASS_NAME = MAIN_WINDOW_CLASS;

HWND g_main = nullptr;  // set before any worker exists, never changed after
HWND g_controls[CONTROL_COUNT] = {};
WNDPROC g_group_proc = nullptr;

HWND hwnd_of(Control id) { return g_controls[control_index(id)]; }

bool is_control_id(int id) {
  for (Control c : ALL_CONTROLS) {
    if (static_cast<int>(c) == id) return true;
  }
  return false;
}

LRESULT CALLBACK main_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
      if (HIWORD(wp) == BN_CLICKED && is_control_id(LOWORD(wp))) deliver_click(static_cast<Control>(LOWORD(wp)));
      return 0;
    case WM_CLOSE:
      // The close box, Close in the system menu and Alt+F4 all end here;
      // the exit sequence ends the process, so the window is never
      // destroyed by DefWindowProc.
      deliver_close();
      return 0;
    case WM_ENDSESSION:
      // Log-off or shutdown: the loopback lines must not outlive the session.
      if (wp) deliver_close();
      return 0;
    case WM_APP_CLICK: {
      // Queued like real input; a control disabled by then takes no click
      // (BM_CLICK alone would still check a disabled radio).
      HWND c = is_control_id(static_cast<int>(wp)) ? hwnd_of(static_cast<Control>(wp)) : nullptr;
      if (c && IsWindowEnabled(c) && IsWindowVisible(c)) SendMessageA(c, BM_CLICK, 0, 0);
      return 0;
    }
    case WM_TIMER:
      if (wp == GLYPH_TIMER_ID) refresh_glyph();
      return 0;
    case WM_APP_TASK: {
      std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lp));
      if (task && *task) (*task)();
      return 0;
    }
    case WM_DESTROY:
      if (hwnd == g_main) PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wp, lp);
  }
}

// The buttons are children of the group box, which would swallow their
// notifications: hand them to the main window.
LRESULT CALLBACK group_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COMMAND) return SendMessageA(g_main, msg, wp, lp);
  return CallWindowProcA(g_group_proc, hwnd, msg, wp, lp);
}

DWORD style_of(const ControlLayout& l) {
  DWORD s = WS_CHILD | WS_VISIBLE;
  if (l.tab_stop) s |= WS_TABSTOP;
  switch (l.kind) {
    case ControlKind::group_box: return s | BS_GROUPBOX | WS_CLIPCHILDREN;
    case ControlKind::push_button: return s | BS_PUSHBUTTON | BS_CENTER | BS_VCENTER | BS_MULTILINE;
    case ControlKind::radio_button: return s | BS_AUTORADIOBUTTON | BS_MULTILINE;
    case ControlKind::label: return s | SS_CENTER | SS_CENTERIMAGE;
  }
  return s;
}

HICON load_icon(HINSTANCE inst, int metric_x, int metric_y) {
  return static_cast<HICON>(LoadImageA(inst, "DEFAULT_ICON", IMAGE_ICON, GetSystemMetrics(metric_x),
                                       GetSystemMetrics(metric_y), LR_DEFAULTCOLOR));
}

}  // namespace

bool create_main_window() {
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);

  HINSTANCE inst = GetModuleHandleA(nullptr);
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = main_proc;
  wc.hInstance = inst;
  wc.hIcon = load_icon(inst, SM_CXICON, SM_CYICON);
  wc.hIconSm = load_icon(inst, SM_CXSMICON, SM_CYSMICON);
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = CLASS_NAME;
  WNDCLASSEXA existing{};
  existing.cbSize = sizeof(existing);
  if (!GetClassInfoExA(inst, CLASS_NAME, &existing) && !RegisterClassExA(&wc)) return false;

  if (g_main) {
    // Made anew (tests do): the old window goes without ending the loop.
    HWND old = g_main;
    g_main = nullptr;
    DestroyWindow(old);
  }
  g_main = CreateWindowExA(WS_EX_APPWINDOW | WS_EX_CONTROLPARENT, CLASS_NAME, MAIN_WINDOW_CAPTION,
                           WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT, CW_USEDEFAULT,
                           MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT, nullptr, nullptr, inst, nullptr);
  if (!g_main) return false;

  // The class icons are what the frame shows; WM_SETICON also lets other
  // programs (and the task bar) ask the window for them.
  SendMessageA(g_main, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(wc.hIcon));
  SendMessageA(g_main, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(wc.hIconSm));
  HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  SendMessageA(g_main, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  HWND group = nullptr;
  for (size_t i = 0; i < CONTROL_COUNT; ++i) {
    const ControlLayout& l = control_layouts()[i];
    const char* cls = l.kind == ControlKind::label ? "STATIC" : "BUTTON";
    // The group box is a control parent, so Tab walks into its children.
    DWORD ex = l.kind == ControlKind::group_box ? WS_EX_CONTROLPARENT : 0;
    HWND parent = l.child_of_group ? group : g_main;
    HWND h = CreateWindowExA(ex, cls, l.caption, style_of(l), l.left, l.top, l.width, l.height, parent,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(l.id)), inst, nullptr);
    if (!h) return false;
    SendMessageA(h, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    g_controls[i] = h;
    if (l.kind == ControlKind::group_box) {
      group = h;
      g_group_proc = reinterpret_cast<WNDPROC>(
          SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(group_proc)));
    }
  }
  SendMessageA(hwnd_of(Control::baishan), BM_SETCHECK, BST_CHECKED, 0);
  note_glyph_caption(control_caption(Control::label1));
  publish_selection();
  SetTimer(g_main, GLYPH_TIMER_ID, GLYPH_TIMER_MS, nullptr);
  return true;
}

void show_main_window() {
  const int left = (GetSystemMetrics(SM_CXSCREEN) - MAIN_WINDOW_WIDTH) / 2;
  const int top = (GetSystemMetrics(SM_CYSCREEN) - MAIN_WINDOW_HEIGHT) / 2;
  SetWindowPos(g_main, nullptr, left, top, MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT, SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(g_main, SW_SHOWNORMAL);
  UpdateWindow(g_main);
  SetForegroundWindow(g_main);
  SetFocus(hwnd_of(Control::startservice));
}

void run_message_loop() {
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    if (g_main && IsDialogMessageA(g_main, &msg)) continue;  // Tab and arrows between controls
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

void process_pending_messages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

bool main_window_visible() { return g_main && IsWindowVisible(g_main); }

WindowRect main_window_rect() {
  RECT r{};
  GetWindowRect(g_main, &r);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

bool control_checked(Control id) { return SendMessageA(hwnd_of(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }

void set_control_checked(Control id, bool checked) {
  if (control_layout(id).kind != ControlKind::radio_button) return;
  SendMessageA(hwnd_of(id), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
  publish_selection();
}

bool control_enabled(Control id) { return IsWindowEnabled(hwnd_of(id)) != FALSE; }
void set_control_enabled(Control id, bool enabled) { EnableWindow(hwnd_of(id), enabled ? TRUE : FALSE); }
bool control_visible(Control id) { return IsWindowVisible(hwnd_of(id)) != FALSE; }

Text control_caption(Control id) {
  char buf[256];
  int n = GetWindowTextA(hwnd_of(id), buf, sizeof buf);
  return Text(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void set_control_caption(Control id, const Text& caption) {
  SetWindowTextA(hwnd_of(id), caption.c_str());
  if (id == Control::label1) note_glyph_caption(caption);
}


// Posted, never sent: a handler that opens a box would block the sender.
void post_click(Control id) { PostMessageA(g_main, WM_APP_CLICK, static_cast<WPARAM>(id), 0); }
void post_close() { PostMessageA(g_main, WM_CLOSE, 0, 0); }

void run_on_window_thread(std::function<void()> task) {
  auto* held = new std::function<void()>(std::move(task));
  // Taken back by the window procedure; lost only with a window that is gone.
  if (!PostMessageA(g_main, WM_APP_TASK, 0, reinterpret_cast<LPARAM>(held))) delete held;
}
void post_end_session() { PostMessageA(g_main, WM_ENDSESSION, TRUE, 0); }
void show_glyph_caption(const char* caption) { SetWindowTextA(hwnd_of(Control::label1), caption); }

void* control_native_handle(Control id) { return hwnd_of(id); }
void* main_window_native_handle() { return g_main; }
