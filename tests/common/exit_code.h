// The exit code -1 as a death test sees it: -1 from a Windows process,
// its low byte from a POSIX one.
#pragma once

#ifdef _WIN32
inline constexpr int FATAL_EXIT_CODE = -1;
#else
inline constexpr int FATAL_EXIT_CODE = 255;
#endif
