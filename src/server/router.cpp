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

}  // namespace

void router::handle(std::string_view pattern, handler_fn fn) {
  if (pattern.empty()) programming_error("http: invalid pattern");
  if (fn == nullptr) programming_error("http: nil handler");
  if (exact_.find(pattern) != exact_.end()) programming_error("http: multiple registrations for ", pattern);
  exact_.emplace(std::string(pattern), fn);
  if (pattern.back() == '/') {
    subtrees_.emplace_back(std::string(pattern), fn);
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
}

handler_fn router::lookup(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return it->second;
  for (const auto& [pattern, fn] : subtrees_)
    if (path.starts_with(pattern)) return fn;
  return nullptr;
}

}  // namespace http
