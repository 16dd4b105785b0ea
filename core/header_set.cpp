#include "core/header_set.hpp"

#include <algorithm>

#include "core/ascii_case.hpp"

namespace dovecote::core {
namespace {

bool isCanonical(std::string_view key) {
  bool start = true;
  for (char c : key) {
    if (start ? c != AsciiUpper(c) : c != AsciiLower(c)) return false;
    start = c == '-';
  }
  return true;
}

// Keys written by this program's own code are canonical already; compare
// case-insensitively so that a caller's spelling never matters.
bool sameKey(std::string_view a, std::string_view b) { return EqualsIgnoreCase(a, b); }

void canonicalInto(std::string& out, std::string_view key) {
  out.assign(key);
  if (isCanonical(key)) return;
  bool start = true;
  for (char& c : out) {
    c = start ? AsciiUpper(c) : AsciiLower(c);
    start = c == '-';
  }
}

// Moves the entries of [first, last) that keep the set ahead of the rest,
// in their order, by swapping (so the others' storage stays for reuse);
// returns the end of those kept.
template <typename It, typename Keep>
It compact(It first, It last, Keep keep) {
  It out = first;
  for (It it = first; it != last; ++it) {
    if (!keep(*it)) continue;
    if (out != it) std::swap(*out, *it);
    ++out;
  }
  return out;
}

// A kept string larger than this is let go at Clear, so that one reply with a
// huge value (a Location naming a long path) leaves no memory behind.
constexpr size_t kKeptCapacity = 256;

}  // namespace

std::string CanonicalKey(std::string_view key) {
  std::string out;
  canonicalInto(out, key);
  return out;
}

void HeaderSet::Set(std::string_view key, std::string_view value) {
  auto begin = entries_.begin();
  auto end = begin + static_cast<std::ptrdiff_t>(size_);
  for (auto it = begin; it != end; ++it) {
    if (sameKey(it->key, key)) {
      it->value.assign(value);
      // Later values of the key go; their entries move past the end, where
      // their storage waits for reuse.
      auto kept = compact(it + 1, end, [&](const HeaderEntry& e) { return !sameKey(e.key, key); });
      size_ = static_cast<size_t>(kept - begin);
      return;
    }
  }
  Add(key, value);
}

void HeaderSet::Add(std::string_view key, std::string_view value) {
  if (size_ == entries_.size()) entries_.emplace_back();
  HeaderEntry& e = entries_[size_++];
  canonicalInto(e.key, key);
  e.value.assign(value);
}

void HeaderSet::Remove(std::string_view key) {
  auto begin = entries_.begin();
  auto end = begin + static_cast<std::ptrdiff_t>(size_);
  auto kept = compact(begin, end, [&](const HeaderEntry& e) { return !sameKey(e.key, key); });
  size_ = static_cast<size_t>(kept - begin);
}

const std::string* HeaderSet::Get(std::string_view key) const {
  for (const HeaderEntry& e : Entries())
    if (sameKey(e.key, key)) return &e.value;
  return nullptr;
}

void HeaderSet::Clear() {
  for (HeaderEntry& e : entries_) {
    if (e.key.capacity() > kKeptCapacity) e.key = std::string();
    if (e.value.capacity() > kKeptCapacity) e.value = std::string();
  }
  size_ = 0;
}

}  // namespace dovecote::core
