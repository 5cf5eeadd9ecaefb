// A few file descriptors held from start-up, so that the exit sequence can
// still open the hosts file after the server has used up every other one
// (each connection is a socket). Natively they are descriptors on /dev/null;
// on Windows handles do not run out that way, and both calls do nothing.
#pragma once

// Takes the reserve, or what is missing of it; call it at start-up and again
// after the hosts file work. Harmless when already held.
void hold_descriptor_reserve();

// Frees the reserve; call it right before the hosts file work at exit. The
// freed numbers go to the next open, so nothing else may open descriptors
// in between (the server should accept no more by then).
void release_descriptor_reserve();

// Descriptors held now (0 on Windows).
int descriptor_reserve_size();
