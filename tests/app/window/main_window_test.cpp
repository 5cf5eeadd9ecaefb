// The window as it opens and as the radios behave: on the in-memory model
// natively, on real HWNDs under Windows.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include "app/window/main_window_model.h"
#endif

#include "tests/app/app_test_support.h"

namespace {

using MainWindow = AppTest;

// One row of the expected opening state. The checked value is compared only for radio buttons, so
// the false on the group, buttons and label is a filler.
struct Opening {
  Control id;
  const char* caption;
  bool checked;
};

TEST_F(MainWindow, OpensWithItsCaptionsAndOnlyBaishanChecked) {
  const Opening table[] = {
      {Control::group, "", false},           {Control::startservice, "启动重定向", false},
      {Control::label1, "凹", false},        {Control::about, "关于", false},
      {Control::exit, "退出", false},        {Control::ksyun, "金山云", false},
      {Control::baishan, "白山云", true},    {Control::hicloud, "华为云", false},
      {Control::wangsu, "网宿", false},      {Control::qcloud, "腾讯云", false},
      {Control::ali, "阿里云", false},
  };
  EXPECT_TRUE(main_window_visible());
  for (const Opening& o : table) {
    // Every row runs the same expectations, so the trace puts the control's name into a failure
    // message.
    SCOPED_TRACE(control_layout(o.id).name);
    EXPECT_EQ(control_caption(o.id), o.caption);
    EXPECT_TRUE(control_enabled(o.id));
    EXPECT_TRUE(control_visible(o.id));
    // Only radios have a checked state worth asking for; the other kinds skip this step.
    if (control_layout(o.id).kind == ControlKind::radio_button) {
      EXPECT_EQ(control_checked(o.id), o.checked);
    }
  }
  EXPECT_EQ(published_profile(), profile_by_radio("baishan"));
}

TEST_F(MainWindow, IsCentredOnTheScreenAtItsFixedSize) {
  WindowRect r = main_window_rect();
  EXPECT_EQ(r.width, 317);
  EXPECT_EQ(r.height, 154);
#ifdef _WIN32
  // SM_CXSCREEN and SM_CYSCREEN give the whole primary screen, taskbar included, so the window is
  // centred on that and not on the work area.
  EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - 317) / 2);
  EXPECT_EQ(r.top, (GetSystemMetrics(SM_CYSCREEN) - 154) / 2);
#else
  // Integer division drops the half pixel: (1024 - 317) / 2 = 707 / 2 = 353, and the top is 614 /
  // 2 = 307.
  EXPECT_EQ(r.left, (1024 - 317) / 2);
  EXPECT_EQ(r.top, (768 - 154) / 2);
#endif
}

TEST_F(MainWindow, CheckingARadioUnchecksTheOthersAndPublishesIt) {
  // None of the picks is baishan, the radio checked at opening, so the first click has to move the
  // check away from it and the last line can expect it unchecked.
  for (Control pick : {Control::wangsu, Control::ali, Control::ksyun}) {
    click(pick);
    int checked = 0;
    // Counting over all the radios catches both a second one left checked and none checked at all.
    for (Control r : RADIO_CONTROLS) checked += control_checked(r) ? 1 : 0;
    EXPECT_EQ(checked, 1);
    EXPECT_TRUE(control_checked(pick));
    EXPECT_EQ(published_profile(), profile_by_radio(control_layout(pick).name));
  }
  EXPECT_FALSE(control_checked(Control::baishan));
}

TEST_F(MainWindow, DisabledControlsIgnoreClicks) {
  // A click on an enabled wangsu would move the check, so baishan keeping it shows that the click
  // was dropped.
  set_control_enabled(Control::wangsu, false);
  click(Control::wangsu);
  EXPECT_FALSE(control_checked(Control::wangsu));
  EXPECT_TRUE(control_checked(Control::baishan));
  set_control_enabled(Control::startservice, false);
  click(Control::startservice);
  EXPECT_TRUE(server_.calls.empty());
}

TEST_F(MainWindow, NoRadioCheckedPublishesNone) {
  // Clears the check directly, without a click on another radio that would take it over, so no
  // profile is selected.
  set_control_checked(Control::baishan, false);
  EXPECT_EQ(published_profile(), nullptr);
}

#ifdef _WIN32
// What only the real window has: styles, parents, font and icon.
TEST_F(MainWindow, RealControlsHaveTheirStylesParentsAndFont) {
  HWND main = static_cast<HWND>(main_window_native_handle());
  HWND group = static_cast<HWND>(control_native_handle(Control::group));
  const LONG main_style = GetWindowLongA(main, GWL_STYLE);
  EXPECT_EQ(main_style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX), WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
  // Without a sizing border or a maximize box the user cannot change the fixed size.
  EXPECT_EQ(main_style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
  // This test program carries the program's resources too.
  EXPECT_NE(SendMessageA(main, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(SendMessageA(main, WM_GETICON, ICON_SMALL, 0), 0);
  HGDIOBJ font = GetStockObject(DEFAULT_GUI_FONT);
  for (const ControlLayout& l : control_layouts()) {
    SCOPED_TRACE(l.name);
    HWND h = static_cast<HWND>(control_native_handle(l.id));
    // Controls inside the group box are children of that box, not of the main window, so their
    // layout positions count from the box.
    EXPECT_EQ(GetParent(h), l.child_of_group ? group : main);
    EXPECT_EQ(reinterpret_cast<HGDIOBJ>(SendMessageA(h, WM_GETFONT, 0, 0)), font);
    const LONG style = GetWindowLongA(h, GWL_STYLE);
    EXPECT_EQ((style & WS_GROUP) != 0, false);
    RECT r;
    GetWindowRect(h, &r);
    // Turns screen coordinates into the parent's client coordinates. The RECT is passed as two
    // POINTs, its top left and bottom right corners, hence the count of 2.
    MapWindowPoints(nullptr, GetParent(h), reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, l.left);
    EXPECT_EQ(r.top, l.top);
    EXPECT_EQ(r.right - r.left, l.width);
    EXPECT_EQ(r.bottom - r.top, l.height);
    switch (l.kind) {
      // The button type is a number in the low bits, not a set of flags, so it is masked out and
      // compared whole.
      case ControlKind::group_box: EXPECT_EQ(style & BS_TYPEMASK, BS_GROUPBOX); break;
      case ControlKind::push_button:
        EXPECT_EQ(style & BS_TYPEMASK, BS_PUSHBUTTON);
        // BS_CENTER and BS_VCENTER are two bits each, so a nonzero test would also pass for a
        // button aligned to one side; the full mask must match.
        EXPECT_EQ(style & (BS_CENTER | BS_VCENTER | BS_MULTILINE), BS_CENTER | BS_VCENTER | BS_MULTILINE);
        EXPECT_TRUE(style & WS_TABSTOP);
        break;
      case ControlKind::radio_button:
        EXPECT_EQ(style & BS_TYPEMASK, BS_AUTORADIOBUTTON);
        EXPECT_TRUE(style & BS_MULTILINE);
        break;
      case ControlKind::label: EXPECT_FALSE(style & WS_TABSTOP); break;
    }
  }
}
#else
TEST_F(MainWindow, ModelTabsThroughEnabledStopsAndSpaceClicks) {
  EXPECT_EQ(focused_control(), Control::startservice);
  post_key(WindowKey::tab);
  // A posted key takes effect only when the messages are processed, so each press is followed by
  // this call before the focus is read.
  process_pending_messages();
  EXPECT_EQ(focused_control(), Control::about);  // the label takes no focus
  set_control_enabled(Control::exit, false);
  // With exit disabled, Tab goes from about straight to ksyun, the first radio.
  post_key(WindowKey::tab);
  process_pending_messages();
  EXPECT_EQ(focused_control(), Control::ksyun);
  post_key(WindowKey::arrow_next);
  process_pending_messages();
  EXPECT_EQ(focused_control(), Control::baishan);
  // The arrow moves the check along with the focus: from baishan to hicloud, which is then
  // published.
  post_key(WindowKey::arrow_next);
  process_pending_messages();
  EXPECT_TRUE(control_checked(Control::hicloud));
  EXPECT_FALSE(control_checked(Control::baishan));
  EXPECT_EQ(published_profile(), profile_by_radio("hicloud"));
}

// A busy server flips the glyph tens of thousands of times a second: the
// flips wake nothing, and the window shows their state when it refreshes.
TEST_F(MainWindow, GlyphFlipsWakeNothingAndARefreshShowsTheirState) {
  int drawn = 0;
  // The observer holds a reference to the local counter, so it must be removed before the test
  // returns.
  set_window_observer([&] { ++drawn; });
  const unsigned long long before = glyph_flip_count();
  // An odd number of flips ends on the other glyph; an even number would leave nothing for the
  // refresh to show.
  for (int i = 0; i < 1001; ++i) flip_glyph();
  process_pending_messages();
  EXPECT_EQ(drawn, 0);
  EXPECT_EQ(control_caption(Control::label1), "凹");
  EXPECT_TRUE(refresh_glyph());
  EXPECT_EQ(drawn, 1);
  EXPECT_EQ(control_caption(Control::label1), "凸");
  EXPECT_FALSE(refresh_glyph());  // nothing new: nothing drawn
  EXPECT_EQ(drawn, 1);
  EXPECT_EQ(glyph_flip_count() - before, 1001u);
  flip_glyph();
  flip_glyph();
  EXPECT_FALSE(refresh_glyph());  // two flips: back where it was
  // This makes 1004 flips in all, an even number, so the glyph is back to the opening one while
  // the window still shows the other.
  flip_glyph();
  EXPECT_TRUE(refresh_glyph());
  set_window_observer(nullptr);
  EXPECT_EQ(control_caption(Control::label1), "凹");
}
#endif

#ifdef _WIN32
// The real window refreshes the glyph on its own timer: the flip posts
// nothing, and the caption follows within a few ticks.
TEST_F(MainWindow, WindowTimerShowsTheFlippedGlyph) {
  flip_glyph();
  // No messages have been processed since the flip, so the old caption must still be there.
  EXPECT_EQ(control_caption(Control::label1), "凹");
  Text caption;
  // Waits up to about two seconds, 100 rounds of 20 ms, and stops at the first round that shows
  // the new glyph. Timer messages arrive only while messages are processed, so sleeping alone
  // would not do.
  for (int i = 0; i < 100 && caption != "凸"; ++i) {
    Sleep(20);
    process_pending_messages();
    caption = control_caption(Control::label1);
  }
  EXPECT_EQ(caption, "凸");
}
#endif

}  // namespace
