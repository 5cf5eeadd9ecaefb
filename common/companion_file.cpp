#include "common/companion_file.h"

#include <atomic>

bool companion_name_free(const Text& path) {
  Text why;
  switch (check_companion(path, &why)) {
    case Companion::absent:
    case Companion::ours: return true;
    case Companion::refused: break;
  }
  tell_companion_refusal(path, why);
  return false;
}

bool remove_companion(const Text& path) {
  Text why;
  switch (check_companion(path, &why)) {
    case Companion::absent: return true;
    case Companion::ours: return delete_companion_entry(path);
    case Companion::refused: break;
  }
  tell_companion_refusal(path, why);
  return false;
}

namespace {

std::atomic<CompanionRefusalListener> g_refusal_listener{nullptr};

}  // namespace

void set_companion_refusal_listener(CompanionRefusalListener listener) { g_refusal_listener.store(listener); }

void tell_companion_refusal(const Text& path, const Text& why) {
  if (const CompanionRefusalListener listener = g_refusal_listener.load()) listener(path, why);
}
