/*
 * Builds and combines error values; a kind is matched by its address, so two kinds with equal
 * texts stay different.
 */
#include "core/error.hpp"

#include <algorithm>

namespace evenko {

Error Error::of(const Kind& k) {
  Error e;
  // The text is copied but the kind is kept by address: `k` must outlive the error.
  e.text_ = std::string(k.text);
  e.kinds_.push_back(&k);
  return e;
}

Error Error::msg(std::string text) {
  Error e;
  e.text_ = std::move(text);
  return e;
}

bool Error::is(const Kind& k) const {
  return std::find(kinds_.begin(), kinds_.end(), &k) != kinds_.end();
}

Error Error::wrapped(std::string_view prefix) const {
  Error e;
  e.text_.reserve(prefix.size() + 2 + text_.size());
  e.text_.append(prefix).append(": ").append(text_);
  e.kinds_ = kinds_;
  return e;
}

Error& Error::absorbKinds(const Error& other) {
  for (const Kind* k : other.kinds_) {
    if (!is(*k)) kinds_.push_back(k);
  }
  return *this;
}

Error join(const Error& a, const Error& b) {
  // "not found" joined with "id 7" reads "not found: id 7".
  Error e = b.wrapped(a.text());
  e.absorbKinds(a);
  return e;
}

}  // namespace evenko
