// The provider dialog that About opens before Start: the check's six rows as
// they come in, the provider to pick, and a button that picks it.
//
// The texts and the choice are portable (provider_dialog.cpp) so that the
// native tests pin them; the dialog itself is Win32 (provider_dialog_win32.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/text.h"
#include "probe/provider_check.h"

inline constexpr const char* PROVIDER_DIALOG_CAPTION = "服务商检测";
inline constexpr const char* DIALOG_PENDING = "检测中…";
inline constexpr const char* DIALOG_NONE_USABLE = "没有可用的服务商";
inline constexpr const char* DIALOG_CLOSE = "关闭";

// The verdict in the user's words; "" for a name nobody gave a word.
Text verdict_words(const char* verdict_name);

// One row of the list, as shown: provider caption, address, connect ms, verdict.
struct DialogRow {
  Text caption;
  Text address;
  Text connect_ms;
  Text verdict;
};
DialogRow dialog_row(const Text& caption, const std::optional<probe::CheckResult>& result);

// Which row to recommend: the usable one (ok) with the shortest connect
// time, the earlier row on a tie; none when no row is usable or some row
// is still being checked.
std::optional<size_t> recommended_row(const std::vector<std::optional<probe::CheckResult>>& results);
// "推荐：金山云（连接 12 ms）", or "没有可用的服务商".
Text recommendation_text(const Text& caption, const probe::CheckResult& r);
// "选择 金山云".
Text select_caption(const Text& caption);

// The check's rows as they come in, shared by the thread that runs the check
// and the window thread that shows them. A dialog opened again while the
// check still runs shows the same one.
class CheckProgress {
 public:
  explicit CheckProgress(size_t rows);
  // Any thread.
  void set(size_t row, const probe::CheckResult& result);
  void finish();
  bool finished() const;
  std::vector<std::optional<probe::CheckResult>> rows() const;
  // Runs (on the setting thread, under the object's lock) after every set
  // and the finish: the dialog posts itself a message there. Empty: nobody.
  void listen(std::function<void()> on_change);

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<probe::CheckResult>> rows_;
  bool finished_ = false;
  std::function<void()> on_change_;
};

// What the dialog says under the recommendation once every row is in (a
// target whose name no longer resolves, and where to change it); empty:
// nothing.
using DialogHint = std::function<Text(const std::vector<probe::CheckResult>&)>;

// Window thread: shows the dialog, modal to the main window, until it is
// closed; the check fills `progress` meanwhile. `captions` in the rows'
// order. The row whose select button was pressed, or none.
std::optional<size_t> run_provider_dialog(const std::vector<Text>& captions,
                                          const std::shared_ptr<CheckProgress>& progress, DialogHint hint = {});
