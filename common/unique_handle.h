// One owner type for every system handle: it closes what it holds when it
// goes, so no error branch repeats the clean-up. A policy says which value
// means "empty" and how to close; the platform headers name the policies
// (unique_fd.h natively, unique_handle_win32.h on Windows).
#pragma once

#include <cerrno>
#include <utility>

// Keeps errno across a release: a handle let go on an error path must not
// change the error the caller is about to report.
struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

// A policy may name its own keeper (`using ErrorKeeper = ...`; Windows
// keeps GetLastError too); errno alone otherwise.
template <typename Policy>
struct KeeperOf {
  using type = ErrnoKeeper;
};
template <typename Policy>
  requires requires { typename Policy::ErrorKeeper; }
struct KeeperOf<Policy> {
  using type = typename Policy::ErrorKeeper;
};

template <typename Policy>
class UniqueHandle {
 public:
  using Value = typename Policy::Value;

  UniqueHandle() = default;
  explicit UniqueHandle(Value v) : value_(v) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  Value get() const { return value_; }
  bool valid() const { return value_ != Policy::empty(); }
  explicit operator bool() const { return valid(); }

  // Gives the handle up without closing it.
  Value release() { return std::exchange(value_, Policy::empty()); }
  // Closes what is held (if anything) and holds `v`. The error state
  // (errno, GetLastError) is as it was before.
  void reset(Value v = Policy::empty()) {
    const Value old = std::exchange(value_, v);
    if (old == Policy::empty()) return;
    typename KeeperOf<Policy>::type keep;
    Policy::close(old);
  }
  // Closes now and says whether the close worked: a late write error of a
  // file shows only here. Nothing held counts as success.
  bool close() {
    const Value old = release();
    return old == Policy::empty() || Policy::close(old);
  }

 private:
  Value value_ = Policy::empty();
};

#if !defined(_WIN32)
#include <iconv.h>

// A character set conversion (iconv_open); (iconv_t)-1 is none.
struct IconvPolicy {
  using Value = iconv_t;
  static Value empty() { return reinterpret_cast<iconv_t>(-1); }
  static bool close(Value v) { return ::iconv_close(v) == 0; }
};
using UniqueIconv = UniqueHandle<IconvPolicy>;
#endif
