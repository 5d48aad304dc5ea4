// Text helpers of the router: the canonical form of a request path, and the redirect target,
// Location value and link body of the 301 that sends a peer to that form.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Every function below replaces the contents of `out` (keeping its capacity, so a reused string
// does not allocate) and requires that no input view points into `out`.

// Cleans a decoded path: "/" for empty, a leading "/" added, slash runs, "." and ".." removed lexically,
// ".." at the root dropped; a trailing slash kept when the input had one and the result is not "/".
// Linear in the size of `path`.
void clean_path(std::string_view path, std::string& out);
// Whether clean_path would give `path` back unchanged (the usual case), found without building it:
// rooted, no empty element, no "." or ".." element. Defined here, inline, with one look at each
// byte: it runs for every request.
inline bool path_is_clean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // `start` is where the element after the last '/' begins; each '/' and the end close one.
  std::size_t start = 1;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::size_t len = i - start;
    // "//", or an element of "." or ".."; an empty one at the end is the trailing slash clean_path keeps.
    if (len == 0 ? i < path.size() : path[start] == '.' && (len == 1 || (len == 2 && path[start + 1] == '.')))
      return false;
    start = i + 1;
  }
  return true;
}

// The redirect target: the cleaned path percent-encoded (the bytes that stand for themselves are
// A-Z a-z 0-9 - . _ ~ $ & + , / : ; = @ ; every other byte, '?' included, becomes %XX in upper-case hex),
// then '?' and the raw query when the raw query is not empty.
void redirect_target(std::string_view cleaned_path, std::string_view raw_query, std::string& out);

// The Location value: the target with every byte >= 0x80 replaced by '%' and two lower-case hex digits.
void location_value(std::string_view target, std::string& out);

// The GET body: "<a href=\"" + target with & < > " ' escaped as &amp; &lt; &gt; &#34; &#39; + "\">" +
// "Moved Permanently" + "</a>.\n" + "\n".  For the target /b it is 37 bytes.
void redirect_body(std::string_view target, std::string& out);

}  // namespace http
