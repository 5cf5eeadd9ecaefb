// What a chunk of request text is matched against and where its 301 points.
#pragma once

#include <vector>

#include "common/name_finder.h"
#include "common/text.h"

struct RedirectRule {
  // A chunk that contains any of these is redirected; every request goes
  // through one search over them all.
  NameFinder match_finder;
  Text target_host;  // the host the Location names

  const std::vector<Text>& match_list() const { return match_finder.names(); }
  void set_match_list(const std::vector<Text>& list) { match_finder = NameFinder(list); }
};
