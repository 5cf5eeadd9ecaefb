/*
 * Acts on the verdict of the platform's check_companion, so that creating or removing a companion
 * goes ahead only when the name is free or ours, and a refused one is reported with its reason.
 */
#include "common/companion_file.h"

#include <cstdio>

bool companion_name_free(const Text& path) {
  Text why;
  switch (check_companion(path, &why)) {
    case Companion::absent:
    case Companion::ours: return true;
    case Companion::refused: break;
  }
  report_refused_companion(path, why);
  return false;
}

bool remove_companion(const Text& path) {
  Text why;
  switch (check_companion(path, &why)) {
    case Companion::absent: return true;
    // The platform's delete also counts an entry that vanished since the check as gone.
    case Companion::ours: return delete_companion_entry(path);
    case Companion::refused: break;
  }
  report_refused_companion(path, why);
  return false;
}

void report_refused_companion(const Text& path, const Text& why) {
  std::fprintf(stderr, "tovrendi: left alone: %s (%s)\n", path.c_str(), why.c_str());
  std::fflush(stderr);
}
