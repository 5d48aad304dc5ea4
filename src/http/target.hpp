// The request target: its syntax rules and the parts the server reads (authority host, decoded path, raw
// query).
#pragma once

#include <string>
#include <string_view>

namespace http {

struct parsed_target {
  std::string_view host;       // host[:port] of the authority (userinfo removed); empty when none
  std::string_view path;       // percent-decoded path; "*" for the asterisk target; may be empty
  std::string_view raw_query;  // text after the first '?', not decoded; empty when none or nothing follows
};

// Parses `raw`, the request target exactly as it stood in the request line, for the method `method`.
// Returns false when the target breaks the request-target rules (the request is then malformed).
// On success the views in `out` point into `raw` or into `storage` (which receives the decoded path
// when decoding changed it); both must outlive `out`.
// A CONNECT whose target does not start with '/' is read as an authority.
bool parse_target(std::string_view method, std::string_view raw, parsed_target& out, std::string& storage);

// True when `authority` (the text between "//" and the next '/', or a CONNECT target) is well formed:
// userinfo, host and port, and host bytes with their escapes.
bool valid_authority(std::string_view authority);

}  // namespace http
