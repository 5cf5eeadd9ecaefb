// What a chunk of request text is matched against and where its 301 points.
#pragma once

#include <vector>

#include "common/text.h"

struct RedirectRule {
  std::vector<Text> match_list;  // a chunk that contains any of these is redirected
  Text target_host;              // the host the Location names
};
