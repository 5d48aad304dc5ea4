// The route table's registration checks and its lookup: an exact match first, then subtrees.
#include "server/router.hpp"

#include <algorithm>
#include <cstdlib>

#include "log/logger.hpp"

namespace http {
namespace {

[[noreturn]] void programming_error(std::string_view message, std::string_view detail = {}) {
  std::string line(message);
  line.append(detail);
  line.push_back('\n');
  logger::write_stderr(line);
  std::abort();
}

// The exact patterns are ordered by length alone: a lookup finds the patterns of the path's length
// by a binary search over lengths, then compares bytes with those few.
constexpr auto shorter = [](const std::pair<std::string, route>& entry, std::size_t size) {
  return entry.first.size() < size;
};

// Equality of two texts of the same length; paths are short, so a loop beats a call.
bool same_bytes(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

using route_list = std::vector<std::pair<std::string, route>>;

const route* find_exact(const route_list& exact, std::string_view path) {
  for (auto it = std::lower_bound(exact.begin(), exact.end(), path.size(), shorter);
       it != exact.end() && it->first.size() == path.size(); ++it)
    if (same_bytes(it->first.data(), path.data(), path.size())) return &it->second;
  return nullptr;
}

// Out of line, so that a lookup that ends at an exact match (the usual one) saves no registers.
[[gnu::noinline]] route find_subtree(const route_list& subtrees, std::string_view path) {
  for (const auto& [pattern, r] : subtrees)
    if (path.starts_with(pattern)) return r;
  return {};
}

}  // namespace

void router::handle(std::string_view pattern, handler_fn fn, answers kind) {
  if (pattern.empty()) programming_error("http: invalid pattern");
  if (fn == nullptr) programming_error("http: nil handler");
  if (find_exact(exact_, pattern) != nullptr) programming_error("http: multiple registrations for ", pattern);
  exact_.emplace(std::lower_bound(exact_.begin(), exact_.end(), pattern.size(), shorter),
                 std::string(pattern), route{fn, kind});
  if (pattern.back() == '/') {
    subtrees_.emplace_back(std::string(pattern), route{fn, kind});
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
}

route router::find(std::string_view path) const {
  if (const route* r = find_exact(exact_, path)) return *r;
  return find_subtree(subtrees_, path);
}

}  // namespace http
