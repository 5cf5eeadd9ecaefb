// The guard process's life (its channel is hosts/hosts_guard.h): both
// programs' entries hand over to it when started as a guard.
#pragma once

#include <vector>

#include "common/text.h"

// Every host the program handles: what its own lines name.
std::vector<Text> handled_hosts();

// Waits for the program to end and, when it left the hosts file changed,
// puts it back as Exit would. Returns the guard's exit code (1: the file
// could not be put back).
int run_guard();
