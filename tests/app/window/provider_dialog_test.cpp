// The provider dialog: the words its rows show and the provider it picks on
// both builds; under Windows the real dialog, filled in by another thread as
// the check would, and closed by its buttons and by Esc.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/window/provider_dialog.h"

#ifdef _WIN32
#include <windows.h>
#include <commctrl.h>

#include "tests/app/app_test_support.h"
#endif

namespace {

using probe::CheckResult;
using probe::Verdict;

CheckResult result(Verdict v, int64_t ms, const char* address = "127.0.0.11") {
  // Built whole: GCC 12 warns on a literal assigned to a member here.
  return CheckResult{"p", "", address, ms, -1, v};
}

TEST(ProviderDialogText, EachVerdictHasItsWords) {
  struct Case {
    const char* name;
    const char* words;
  } table[] = {
      {"ok", "可用"},          {"token", "需要令牌"},     {"no-address", "无解析"},  {"refused", "拒绝连接"},
      {"timeout", "超时"},     {"error", "出错"},         {"dns-error", "DNS 出错"}, {"dns-timeout", "DNS 超时"},
  };
  for (const Case& c : table) EXPECT_EQ(verdict_words(c.name), c.words) << c.name;
  // Every verdict the check can give has words, not its ASCII name.
  for (Verdict v : {Verdict::ok, Verdict::token, Verdict::no_address, Verdict::refused, Verdict::timeout, Verdict::error}) {
    EXPECT_NE(verdict_words(probe::verdict_name(v)), probe::verdict_name(v));
  }
}

TEST(ProviderDialogText, ARowIsPendingUntilItsResultThenShowsItsUnknownsAsDashes) {
  const DialogRow pending = dialog_row("金山云", std::nullopt);
  EXPECT_EQ(pending.caption, "金山云");
  EXPECT_EQ(pending.verdict, "检测中…");
  EXPECT_EQ(pending.address, "");

  const DialogRow done = dialog_row("白山云", result(Verdict::ok, 12));
  EXPECT_EQ(done.address, "127.0.0.11");
  EXPECT_EQ(done.connect_ms, "12");
  EXPECT_EQ(done.verdict, "可用");

  const DialogRow unknown = dialog_row("阿里云", result(Verdict::no_address, -1, ""));
  EXPECT_EQ(unknown.address, "-");
  EXPECT_EQ(unknown.connect_ms, "-");
  EXPECT_EQ(unknown.verdict, "无解析");
}

TEST(ProviderDialogText, RecommendsTheUsableRowWithTheShortestConnectOnceAllAreDone) {
  using Rows = std::vector<std::optional<CheckResult>>;
  struct Case {
    const char* what;
    Rows rows;
    std::optional<size_t> want;
  } table[] = {
      {"shortest ok wins", {result(Verdict::ok, 30), result(Verdict::ok, 12), result(Verdict::ok, 20)}, 1},
      {"a faster token row is not usable", {result(Verdict::token, 1), result(Verdict::ok, 40)}, 1},
      {"a tie goes to the earlier row", {result(Verdict::refused, -1), result(Verdict::ok, 5), result(Verdict::ok, 5)}, 1},
      {"none usable", {result(Verdict::timeout, 2), result(Verdict::error, -1)}, std::nullopt},
      {"a row still being checked", {result(Verdict::ok, 3), std::nullopt}, std::nullopt},
  };
  for (const Case& c : table) EXPECT_EQ(recommended_row(c.rows), c.want) << c.what;
}

TEST(ProviderDialogText, TheLineAndTheButtonNameTheProvider) {
  EXPECT_EQ(recommendation_text("金山云", result(Verdict::ok, 12)), "推荐：金山云（连接 12 ms）");
  EXPECT_EQ(select_caption("腾讯云"), "选择 腾讯云");
}

#ifdef _WIN32

using ProviderDialog = AppTest;

const std::vector<Text> CAPTIONS = {"金山云", "白山云", "华为云"};

HWND wait_dialog() { return static_cast<HWND>(wait_own_window(PROVIDER_DIALOG_CAPTION, 5000)); }

Text cell(HWND list, int row, int column) {
  char buf[128] = {};
  LVITEMA item{};
  item.iSubItem = column;
  item.pszText = buf;
  item.cchTextMax = sizeof buf;
  SendMessageA(list, LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
  return buf;
}

Text text_of(HWND h) {
  char buf[256] = {};
  GetWindowTextA(h, buf, sizeof buf);
  return buf;
}

// Polls what the dialog shows (it follows the check by posted messages).
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    Sleep(10);
  }
  return false;
}

HWND select_button(HWND dlg) { return GetDlgItem(dlg, 202); }

TEST_F(ProviderDialog, FillsInRowByRowThenSelectPicksTheRecommendedRow) {
  auto progress = std::make_shared<CheckProgress>(CAPTIONS.size());
  std::atomic<bool> ok{false};
  std::thread user([&] {
    HWND dlg = wait_dialog();
    if (!dlg) return;
    ok = true;
    HWND list = GetDlgItem(dlg, 200);
    EXPECT_EQ(GetWindow(dlg, GW_OWNER), static_cast<HWND>(main_window_native_handle()));
    EXPECT_FALSE(IsWindowEnabled(static_cast<HWND>(main_window_native_handle()))) << "modal to the window";
    EXPECT_EQ(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0), 3);
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(cell(list, r, 0), CAPTIONS[static_cast<size_t>(r)]);
      EXPECT_EQ(cell(list, r, 3), "检测中…");
    }
    progress->set(1, result(Verdict::ok, 7));
    EXPECT_TRUE(eventually([&] { return cell(list, 1, 3) == "可用"; }));
    EXPECT_EQ(cell(list, 1, 2), "7");
    EXPECT_EQ(cell(list, 0, 3), "检测中…");
    EXPECT_FALSE(IsWindowVisible(select_button(dlg))) << "no pick before every row is in";
    progress->set(0, result(Verdict::ok, 9));
    progress->set(2, result(Verdict::token, 2));
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(select_button(dlg)) != FALSE; }));
    EXPECT_EQ(text_of(GetDlgItem(dlg, 201)), "推荐：白山云（连接 7 ms）");
    EXPECT_EQ(text_of(select_button(dlg)), "选择 白山云");
    EXPECT_EQ(cell(list, 2, 3), "需要令牌");
    PostMessageA(select_button(dlg), BM_CLICK, 0, 0);
  });
  const std::optional<size_t> chosen = run_provider_dialog(CAPTIONS, progress);
  user.join();
  ASSERT_TRUE(ok) << "the dialog did not show";
  EXPECT_EQ(chosen, 1u);
  EXPECT_TRUE(IsWindowEnabled(static_cast<HWND>(main_window_native_handle())));
}

TEST_F(ProviderDialog, WithNoUsableProviderThereIsNoSelectAndEscClosesIt) {
  auto progress = std::make_shared<CheckProgress>(CAPTIONS.size());
  progress->set(0, result(Verdict::timeout, -1));
  progress->set(1, result(Verdict::refused, -1));
  std::atomic<bool> ok{false};
  std::thread user([&] {
    HWND dlg = wait_dialog();
    if (!dlg) return;
    ok = true;
    progress->set(2, result(Verdict::no_address, -1, ""));
    EXPECT_TRUE(eventually([&] { return text_of(GetDlgItem(dlg, 201)) == "没有可用的服务商"; }));
    EXPECT_EQ(text_of(GetDlgItem(dlg, 203)), "hint for 3 rows, the last no-address");
    EXPECT_FALSE(IsWindowVisible(select_button(dlg)));
    // Enter has nothing to pick: the dialog stays.
    PostMessageA(GetDlgItem(dlg, 200), WM_KEYDOWN, VK_RETURN, 0);
    Sleep(100);
    EXPECT_TRUE(IsWindow(dlg));
    PostMessageA(GetDlgItem(dlg, 200), WM_KEYDOWN, VK_ESCAPE, 0);
  });
  // The hint is asked of every row's result once all are in.
  const DialogHint hint = [](const std::vector<CheckResult>& results) {
    return "hint for " + std::to_string(results.size()) + " rows, the last " + probe::verdict_name(results.back().verdict);
  };
  const std::optional<size_t> chosen = run_provider_dialog(CAPTIONS, progress, hint);
  user.join();
  ASSERT_TRUE(ok) << "the dialog did not show";
  EXPECT_EQ(chosen, std::nullopt);
}

TEST_F(ProviderDialog, CloseReturnsNoPick) {
  auto progress = std::make_shared<CheckProgress>(CAPTIONS.size());
  std::thread user([&] {
    HWND dlg = wait_dialog();
    if (!dlg) return;
    for (HWND c = GetWindow(dlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
      if (text_of(c) == "关闭") PostMessageA(c, BM_CLICK, 0, 0);
    }
  });
  progress->set(0, result(Verdict::ok, 1));
  progress->set(1, result(Verdict::ok, 2));
  progress->set(2, result(Verdict::ok, 3));
  EXPECT_EQ(run_provider_dialog(CAPTIONS, progress), std::nullopt);
  user.join();
}

#endif

}  // namespace
