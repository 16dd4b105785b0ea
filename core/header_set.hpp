#pragma once
// The reply's header set. Keys are kept in canonical form: each
// hyphen-separated word with a capital initial and the rest in lower case
// ("Etag", "Content-Length"). A key may hold several values, in the order
// they were added.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovecote::core {

std::string CanonicalKey(std::string_view key);

struct HeaderEntry {
  std::string key;
  std::string value;
};

class HeaderSet {
 public:
  // Replaces every value of the key with this one.
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Remove(std::string_view key);
  // The first value of the key, or null when it has none.
  const std::string* Get(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key) != nullptr; }

  // Entries in insertion order; the writer sorts them by key.
  std::span<const HeaderEntry> Entries() const { return {entries_.data(), size_}; }
  void Clear();

 private:
  // The first size_ entries are the set. Those past them keep their strings'
  // storage for the next reply, so a reply's usual headers cost no allocation.
  std::vector<HeaderEntry> entries_;
  size_t size_ = 0;
};

}  // namespace dovecote::core
