// router: the route table, patterns and their handlers. A pattern ending in "/" names a subtree and
// matches every path that begins with it; any other pattern matches only the identical path.
//
// Registration happens before the server runs, from one thread; the table is read-only while
// serving, so lookups from every loop share it without a lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace http {

class response_writer;

// A request handler: answers `req` through `w`, on the request's connection task.
using handler_fn = void (*)(response_writer& w, const request& req);

// What a handler promises about its answers.
enum class answers : unsigned char {
  // Nothing: it is called for every request.
  vary,
  // Its answer depends on the request alone, and answering has no other effect. A request that
  // repeats byte for byte the one answered just before through the same routes (on its connection,
  // or on another that used the same buffers before it) may then be given that answer again without
  // a call.
  same_for_same_request,
};

// A route's handler and its promise.
struct route {
  handler_fn fn = nullptr;
  answers kind = answers::vary;
};

class router {
 public:
  // Adds a route. An empty pattern, a null handler or a pattern already present is a programming
  // error: the process stops with "http: invalid pattern", "http: nil handler" or
  // "http: multiple registrations for <pattern>".
  void handle(std::string_view pattern, handler_fn fn, answers kind = answers::vary);

  // The route for `path`: an exact match first, else the longest subtree pattern that begins the
  // path; a null handler when nothing matches.
  route find(std::string_view path) const;

 private:
  // Every pattern, ordered by length: a lookup costs a binary search over lengths and a compare
  // with the patterns of the path's length, no hashing.
  std::vector<std::pair<std::string, route>> exact_;
  std::vector<std::pair<std::string, route>> subtrees_;  // longest first
};

}  // namespace http
