// An optional part of a record (a header set of the response) that keeps its storage while
// it is absent: reset() clears the value (T::Clear) and marks it absent, emplace() marks it
// present again, cleared. A record used for one request after another so allocates its
// strings once, not on every request. It reads like the std::optional it stands for. An
// absent value is always a cleared one, so each is cleared once.
#pragma once
#include <utility>

namespace torvid {

template <class T>
class TReusablePart {
 public:
  bool has_value() const { return present_; }
  explicit operator bool() const { return present_; }

  T& emplace() {
    if (present_) value_.Clear();
    present_ = true;
    return value_;
  }
  void reset() {
    if (present_) value_.Clear();
    present_ = false;
  }
  // Takes another value over whole, its storage included.
  TReusablePart& operator=(T&& value) {
    value_ = std::move(value);
    present_ = true;
    return *this;
  }

  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_;
  bool present_ = false;
};

}  // namespace torvid
