// What a chunk of request text is matched against and where its 301 points.
#pragma once

#include <utility>
#include <vector>

#include "common/name_finder.h"
#include "common/text.h"

struct RedirectRule {
  std::vector<Text> match_list;  // a chunk that contains any of these is redirected
  Text target_host;              // the host the Location names
  // The one-pass search over match_list that every request goes through;
  // set with the list (set_match_list), so the two never differ.
  NameFinder match_finder;

  void set_match_list(std::vector<Text> list) {
    match_list = std::move(list);
    match_finder = NameFinder(match_list);
  }
};
