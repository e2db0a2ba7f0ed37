#pragma once
// The addresses that a page's window refused, one entry for each navigation
// it refused, kept until the top-level document's request for the address
// takes its entry.
//
// The window cannot tell whose navigation it refused: a frame's navigation
// adds an entry that no top-level request will take. Such entries are
// forgotten only once they are old (their navigations went on long ago) and
// many are kept; never because of how many others came after them, so no
// number of frame navigations can push out the entry of a top-level
// navigation that is about to send its request.
#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace navigation_guard {

class RefusedAddresses {
 public:
  using Clock = std::chrono::steady_clock;
  // An entry older than this is forgotten once many are kept.
  static constexpr std::chrono::seconds kKeptFor{60};
  static constexpr std::size_t kManyEntries = 1024;

  // One navigation to `address` was refused at `now`.
  void add(const std::string& address, Clock::time_point now);
  bool has(const std::string& address) const;
  // Takes the entry of one refused navigation to `address`; false when no
  // entry is left.
  bool take(const std::string& address);
  // Addresses with entries left.
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::size_t navigations = 0;
    Clock::time_point last;
  };
  void forget_old(Clock::time_point now);

  std::unordered_map<std::string, Entry> entries_;
  std::size_t forget_from_ = kManyEntries;
};

// An address as the guard compares it: the fragment never leaves the page, so
// addresses that differ only there are one.
std::string without_fragment(const std::string& address);

}  // namespace navigation_guard
