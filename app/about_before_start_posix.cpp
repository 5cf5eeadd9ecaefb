#include "app/about_before_start.h"
#include "app/provider_probe.h"

// A terminal has no dialog: the box with the check's lines comes when it is done.
void about_before_start() { about_check_then_tip(); }
