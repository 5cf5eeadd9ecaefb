#include "app/window/provider_dialog.h"

#include <cstring>

namespace {

struct Words {
  const char* name;
  const char* words;
};
// By the verdict's name, so that a verdict added to the check needs only
// its row here.
constexpr Words VERDICT_WORDS[] = {
    {"ok", "可用"},          {"token", "需要令牌"},     {"no-address", "无解析"},
    {"refused", "拒绝连接"}, {"timeout", "超时"},        {"error", "出错"},
    {"dns-error", "DNS 出错"}, {"dns-timeout", "DNS 超时"},
};

}  // namespace

Text verdict_words(const char* verdict_name) {
  for (const Words& w : VERDICT_WORDS) {
    if (std::strcmp(w.name, verdict_name) == 0) return w.words;
  }
  return verdict_name;  // a verdict with no words yet still says something
}

DialogRow dialog_row(const Text& caption, const std::optional<probe::CheckResult>& result) {
  DialogRow row{caption, "", "", DIALOG_PENDING};
  if (!result) return row;
  row.address = result->address.empty() ? "-" : result->address;
  row.connect_ms = result->connect_ms < 0 ? "-" : int_to_text(result->connect_ms);
  row.verdict = verdict_words(probe::verdict_name(result->verdict));
  return row;
}

std::optional<size_t> recommended_row(const std::vector<std::optional<probe::CheckResult>>& results) {
  std::optional<size_t> best;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) return std::nullopt;
    const probe::CheckResult& r = *results[i];
    if (r.verdict != probe::Verdict::ok || r.connect_ms < 0) continue;
    if (!best || r.connect_ms < results[*best]->connect_ms) best = i;
  }
  return best;
}

Text recommendation_text(const Text& caption, const probe::CheckResult& r) {
  return "推荐：" + caption + "（连接 " + int_to_text(r.connect_ms) + " ms）";
}

Text select_caption(const Text& caption) { return "选择 " + caption; }

CheckProgress::CheckProgress(size_t rows) : rows_(rows) {}

void CheckProgress::set(size_t row, const probe::CheckResult& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (row < rows_.size()) rows_[row] = result;
  if (on_change_) on_change_();
}

void CheckProgress::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  if (on_change_) on_change_();
}

bool CheckProgress::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

std::vector<std::optional<probe::CheckResult>> CheckProgress::rows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rows_;
}

void CheckProgress::listen(std::function<void()> on_change) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_change_ = std::move(on_change);
}
