#include <memory>

#include "app/about_before_start.h"
#include "app/program_settings.h"
#include "app/provider_probe.h"
#include "app/provider_profiles.h"
#include "app/start_settings.h"
#include "app/window/main_window.h"
#include "app/window/provider_dialog.h"
#include "probe/probe_service.h"

namespace {

// The check the dialog shows: kept while it runs, so that the dialog opened
// again shows it going on rather than a second one.
std::shared_ptr<CheckProgress> g_progress;

void check_radio(const char* radio) {
  // BM_SETCHECK touches one radio only: the others are unchecked first.
  for (Control c : RADIO_CONTROLS) {
    if (Text(control_layout(c).name) != radio) set_control_checked(c, false);
  }
  for (Control c : RADIO_CONTROLS) {
    if (Text(control_layout(c).name) == radio) set_control_checked(c, true);
  }
}

}  // namespace

void about_before_start() {
  if (!measure_now()) {
    // measure=off: nothing to check, and the box says how to turn it on.
    about_check_then_tip();
    return;
  }
  const std::vector<probe::ProbeTarget> targets = probe_targets();
  if (!g_progress || g_progress->finished()) {
    auto progress = std::make_shared<CheckProgress>(targets.size());
    const bool started = probe::probe_service().start_check(
        [progress](const std::vector<probe::CheckResult>&) { progress->finish(); },
        [progress](size_t row, const probe::CheckResult& r) { progress->set(row, r); });
    if (!started) progress->finish();
    g_progress = progress;
  }
  std::vector<Text> captions;
  for (const auto& t : targets) captions.push_back(profile_by_radio(t.provider)->caption);
  const std::optional<size_t> chosen =
      run_provider_dialog(captions, g_progress, [](const std::vector<probe::CheckResult>& results) {
        return stale_target_hint(results);
      });
  if (chosen) check_radio(targets[*chosen].provider.c_str());
}
