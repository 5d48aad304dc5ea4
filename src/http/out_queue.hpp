// The connection's output: the bytes of responses not yet handed to the socket, in order.
// Small pieces (heads, chunk framing, short bodies) are copied into one buffer; large bodies that
// outlive the connection (the server's fixed body) are only referenced, so a 100 MB response costs
// no copy and no memory. The owner drains it with gather() and consume() around sendmsg().
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class out_queue {
 public:
  // Pieces of at least this size are referenced instead of copied (when the caller allows it).
  static constexpr std::size_t copy_limit = 2048;

  out_queue();

  // Appends a copy of `bytes`.
  void append(std::string_view bytes);
  // Appends `bytes` by reference when large; they must stay unchanged until consumed.
  void append_stable(std::string_view bytes);

  // Bytes waiting to be sent.
  std::size_t pending() const { return pending_; }
  bool empty() const { return pending_ == 0; }
  // True when the queue holds enough that it should be sent before more is added.
  bool should_flush() const { return pending_ >= 4096 || segments_.size() >= 32; }

  // Fills up to `max` iovecs with the oldest pending bytes; returns how many were filled.
  int gather(iovec* iov, int max) const;
  // Drops the first `n` pending bytes (after the socket took them).
  void consume(std::size_t n);

  // A write failed: everything pending is dropped and later appends are ignored.
  void fail();
  bool failed() const { return failed_; }

  // Forgets everything and gives back memory beyond the usual size.
  void reset();

 private:
  struct segment {
    const char* ref;    // null: the bytes live in copies_ at `offset`
    std::size_t offset;
    std::size_t size;
  };

  std::string copies_;
  std::vector<segment> segments_;
  std::size_t head_ = 0;       // index of the first segment not fully sent
  std::size_t head_sent_ = 0;  // bytes of that segment already sent
  std::size_t pending_ = 0;
  bool failed_ = false;
};

}  // namespace http
