// status: a failure as a value, the one way the runtime, the payload and the server's start-up
// report one. It holds the error number, when the system gave one, and the text that says what
// failed, in the form the console shows it ("listen tcp :447: bind: address already in use").
// Success is the default value and costs no allocation.
#pragma once

#include <string>
#include <utility>

namespace io {

// The system's text for an errno value, starting with a lower-case letter ("address already in use").
std::string error_text(int error);

class [[nodiscard]] status {
 public:
  status() = default;  // success

  // A failure: `text` says what failed; `code` is the errno value, or 0 when there is none.
  static status failure(int code, std::string text) { return status(code, std::move(text)); }
  // A failed system step: "<what>: <the system's text for code>".
  static status system(int code, const std::string& what) {
    return status(code, what + ": " + error_text(code));
  }

  bool ok() const { return text_.empty(); }
  int code() const { return code_; }
  const std::string& text() const { return text_; }

  // The same failure with `context` in front of its text ("listen tcp :447: " + "bind: ...").
  status within(const std::string& context) const { return status(code_, context + text_); }

 private:
  status(int code, std::string text) : code_(code), text_(std::move(text)) {
    if (text_.empty()) text_ = "unknown error";
  }
  int code_ = 0;
  std::string text_;
};

}  // namespace io
