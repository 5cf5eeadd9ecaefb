// The provider dialog as a real modal dialog (#32770), owned by the main
// window. Its controls are made in pixels on WM_INITDIALOG, in the main
// window's font, so the template holds nothing but the frame.
#include <windows.h>
#include <commctrl.h>

#include <cstring>

#include "app/window/main_window.h"
#include "app/window/provider_dialog.h"

namespace {

constexpr UINT WM_APP_PROGRESS = WM_APP + 10;  // the check set a row or ended
constexpr int ID_LIST = 200;
constexpr int ID_RECOMMENDATION = 201;
constexpr int ID_SELECT = 202;
constexpr int ID_HINT = 203;

// Client area, in pixels.
constexpr int CLIENT_WIDTH = 400;
constexpr int CLIENT_HEIGHT = 256;
constexpr int MARGIN = 8;
constexpr int LIST_HEIGHT = 152;
constexpr int BUTTON_HEIGHT = 28;

struct Column {
  const char* title;
  int width;
};
constexpr Column COLUMNS[] = {{"服务商", 76}, {"地址", 120}, {"连接(ms)", 70}, {"结论", 110}};

struct DialogState {
  const std::vector<Text>* captions;
  std::shared_ptr<CheckProgress> progress;
  DialogHint hint;
  std::optional<size_t> recommended;
  std::optional<size_t> chosen;
  bool answered = false;  // the recommendation line is up
};

HWND make_control(HWND dlg, const char* cls, const char* text, DWORD style, int x, int y, int w, int h, int id) {
  HWND c = CreateWindowExA(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, dlg,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleA(nullptr), nullptr);
  SendMessageA(c, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
  return c;
}

void set_cell(HWND list, size_t row, int column, const Text& text) {
  LVITEMA item{};
  item.iSubItem = column;
  item.pszText = const_cast<char*>(text.c_str());
  SendMessageA(list, LVM_SETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
}

void refresh(HWND dlg, DialogState& s) {
  HWND list = GetDlgItem(dlg, ID_LIST);
  const auto rows = s.progress->rows();
  for (size_t i = 0; i < rows.size() && i < s.captions->size(); ++i) {
    const DialogRow row = dialog_row((*s.captions)[i], rows[i]);
    set_cell(list, i, 1, row.address);
    set_cell(list, i, 2, row.connect_ms);
    set_cell(list, i, 3, row.verdict);
  }
  bool all_done = true;
  for (const auto& r : rows) all_done = all_done && r.has_value();
  // A check that ended without some row (it could not start) has nothing
  // more to wait for either.
  if (s.answered || (!all_done && !s.progress->finished())) return;
  s.answered = true;
  s.recommended = recommended_row(rows);
  if (s.hint) {
    std::vector<probe::CheckResult> results;
    for (const auto& r : rows) {
      if (r) results.push_back(*r);
    }
    SetWindowTextA(GetDlgItem(dlg, ID_HINT), s.hint(results).c_str());
  }
  HWND line = GetDlgItem(dlg, ID_RECOMMENDATION);
  if (!s.recommended) {
    SetWindowTextA(line, DIALOG_NONE_USABLE);
    return;
  }
  const Text& caption = (*s.captions)[*s.recommended];
  SetWindowTextA(line, recommendation_text(caption, *rows[*s.recommended]).c_str());
  HWND select = GetDlgItem(dlg, ID_SELECT);
  SetWindowTextA(select, select_caption(caption).c_str());
  SendMessageA(dlg, DM_SETDEFID, ID_SELECT, 0);
  ShowWindow(select, SW_SHOW);
}

void close_dialog(HWND dlg, DialogState& s) {
  // No post reaches the dialog once it is gone: the check may outlive it.
  s.progress->listen({});
  EndDialog(dlg, 0);
}

void init_dialog(HWND dlg, DialogState& s) {
  SetWindowLongPtrA(dlg, DWLP_USER, reinterpret_cast<LONG_PTR>(&s));
  SetWindowTextA(dlg, PROVIDER_DIALOG_CAPTION);
  SendMessageA(dlg, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);

  // The frame around the client size, centred on the main window.
  RECT r{0, 0, CLIENT_WIDTH, CLIENT_HEIGHT};
  AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongA(dlg, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongA(dlg, GWL_EXSTYLE)));
  const int w = r.right - r.left, h = r.bottom - r.top;
  RECT owner{};
  GetWindowRect(static_cast<HWND>(main_window_native_handle()), &owner);
  int x = (owner.left + owner.right - w) / 2, y = (owner.top + owner.bottom - h) / 2;
  x = x < 0 ? 0 : x;
  y = y < 0 ? 0 : y;
  SetWindowPos(dlg, nullptr, x, y, w, h, SWP_NOZORDER);

  HWND list = make_control(dlg, WC_LISTVIEWA, "",
                           WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_NOSORTHEADER | LVS_SHOWSELALWAYS,
                           MARGIN, MARGIN, CLIENT_WIDTH - 2 * MARGIN, LIST_HEIGHT, ID_LIST);
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  for (int i = 0; i < 4; ++i) {
    LVCOLUMNA col{};
    col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    col.pszText = const_cast<char*>(COLUMNS[i].title);
    col.cx = COLUMNS[i].width;
    col.iSubItem = i;
    SendMessageA(list, LVM_INSERTCOLUMNA, i, reinterpret_cast<LPARAM>(&col));
  }
  for (size_t i = 0; i < s.captions->size(); ++i) {
    LVITEMA item{};
    item.mask = LVIF_TEXT;
    item.iItem = static_cast<int>(i);
    item.pszText = const_cast<char*>((*s.captions)[i].c_str());
    SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
  }
  const int line_top = MARGIN + LIST_HEIGHT + 8;
  make_control(dlg, "STATIC", "", SS_LEFT | SS_CENTERIMAGE, MARGIN, line_top, CLIENT_WIDTH - 2 * MARGIN, 22,
               ID_RECOMMENDATION);
  make_control(dlg, "STATIC", "", SS_LEFT | SS_CENTERIMAGE, MARGIN, line_top + 22, CLIENT_WIDTH - 2 * MARGIN, 20,
               ID_HINT);
  const int button_top = CLIENT_HEIGHT - MARGIN - BUTTON_HEIGHT;
  make_control(dlg, "BUTTON", DIALOG_CLOSE, WS_TABSTOP | BS_PUSHBUTTON, CLIENT_WIDTH - MARGIN - 80, button_top, 80,
               BUTTON_HEIGHT, IDCANCEL);
  // Shown once there is a provider to pick.
  HWND select = make_control(dlg, "BUTTON", "", WS_TABSTOP | BS_PUSHBUTTON, CLIENT_WIDTH - MARGIN - 80 - 8 - 120,
                             button_top, 120, BUTTON_HEIGHT, ID_SELECT);
  ShowWindow(select, SW_HIDE);

  s.progress->listen([dlg] { PostMessageA(dlg, WM_APP_PROGRESS, 0, 0); });
  refresh(dlg, s);
  SetFocus(list);
}

INT_PTR CALLBACK dialog_proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = reinterpret_cast<DialogState*>(GetWindowLongPtrA(dlg, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG:
      init_dialog(dlg, *reinterpret_cast<DialogState*>(lp));
      return FALSE;  // the focus is set
    case WM_APP_PROGRESS:
      if (s) refresh(dlg, *s);
      return TRUE;
    case WM_COMMAND:
      if (!s) return FALSE;
      switch (LOWORD(wp)) {
        case ID_SELECT:
        case IDOK:  // Enter: the select button when there is one
          if (!s->recommended) return TRUE;
          s->chosen = s->recommended;
          close_dialog(dlg, *s);
          return TRUE;
        case IDCANCEL:  // 关闭, Esc and the close box
          close_dialog(dlg, *s);
          return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

std::optional<size_t> run_provider_dialog(const std::vector<Text>& captions,
                                          const std::shared_ptr<CheckProgress>& progress, DialogHint hint) {
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&icc);
  // Only the frame: no menu, the dialog class, no title (set as GBK text on
  // WM_INITDIALOG), no controls. DWORD-aligned, as the call asks.
  alignas(4) WORD tmpl[16] = {};
  DLGTEMPLATE t{};
  t.style = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;
  t.cx = 200;
  t.cy = 100;
  static_assert(sizeof(DLGTEMPLATE) + 6 <= sizeof(tmpl));
  std::memcpy(tmpl, &t, sizeof t);
  DialogState state{&captions, progress, std::move(hint), std::nullopt, std::nullopt, false};
  DialogBoxIndirectParamA(GetModuleHandleA(nullptr), reinterpret_cast<LPCDLGTEMPLATEA>(tmpl),
                          static_cast<HWND>(main_window_native_handle()), dialog_proc,
                          reinterpret_cast<LPARAM>(&state));
  progress->listen({});
  return state.chosen;
}
