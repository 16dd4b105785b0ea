/*
 * Keeps header entries in the order they were added, letting one key appear several times. Keys
 * are put into canonical form when an entry is added, and later searches walk the entries
 * comparing ASCII letters without regard to case.
 */
#include "transport/message/header_set.hpp"

#include <algorithm>

namespace dovecote::http {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool isCanonical(std::string_view key) {
  bool start = true;
  for (char c : key) {
    if (start ? c != upper(c) : c != lower(c)) return false;
    start = c == '-';
  }
  return true;
}

// Keys written by this program's own code are canonical already; compare
// case-insensitively so that a caller's spelling never matters.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

// Capitals go at the start and after each hyphen, lower case elsewhere: "content-TYPE" becomes
// "Content-Type".
std::string CanonicalKey(std::string_view key) {
  std::string out(key);
  if (isCanonical(key)) return out;
  bool start = true;
  for (char& c : out) {
    c = start ? upper(c) : lower(c);
    start = c == '-';
  }
  return out;
}

// The first match keeps its place and takes the new value, and later ones are erased: setting A to
// 9 in A:1, B:2, A:3 leaves A:9, B:2.
void HeaderSet::Set(std::string_view key, std::string_view value) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (sameKey(it->key, key)) {
      it->value.assign(value);
      entries_.erase(std::remove_if(it + 1, entries_.end(),
                                    [&](const HeaderEntry& e) { return sameKey(e.key, key); }),
                     entries_.end());
      return;
    }
  }
  Add(key, value);
}

void HeaderSet::Add(std::string_view key, std::string_view value) {
  entries_.push_back(HeaderEntry{CanonicalKey(key), std::string(value)});
}

void HeaderSet::Remove(std::string_view key) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const HeaderEntry& e) { return sameKey(e.key, key); }),
                 entries_.end());
}

// Gives the first value of a repeated key, or null. The pointer leads into the stored entries, so
// changing the set can invalidate it.
const std::string* HeaderSet::Get(std::string_view key) const {
  for (const auto& e : entries_)
    if (sameKey(e.key, key)) return &e.value;
  return nullptr;
}

}  // namespace dovecote::http
