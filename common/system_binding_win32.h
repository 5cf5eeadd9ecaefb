// Windows functions outside the always-linked set are bound by name at their
// first call, from a library in the system directory, once; the bound
// address serves every later call. A function that cannot be bound is fatal.
#pragma once

#include <windows.h>

#include <atomic>

// Loads `library` from the system directory (once per process) and looks up
// `export_name`. On failure: the error box naming both, then exit code -1.
// Safe when several threads make a first call at once.
FARPROC bind_system_function(const char* library, const char* export_name);

// Releases every library loaded by bind_system_function; bound addresses
// must not be called afterwards. The end of the program calls it.
void release_bound_libraries();

// One declared function: SystemFunction<decltype(&::WSASend)> f{"ws2_32.dll", "WSASend"};
// then f()(args...). Keep instances static: the address is cached in them.
template <typename FnPtr>
class SystemFunction {
 public:
  constexpr SystemFunction(const char* library, const char* export_name)
      : library_(library), name_(export_name) {}

  FnPtr operator()() {
    FARPROC p = address_.load(std::memory_order_acquire);
    if (!p) {
      p = bind_system_function(library_, name_);
      address_.store(p, std::memory_order_release);
    }
    return reinterpret_cast<FnPtr>(reinterpret_cast<void*>(p));
  }

 private:
  const char* library_;
  const char* name_;
  std::atomic<FARPROC> address_{nullptr};
};
