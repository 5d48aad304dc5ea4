// The connection's output: the bytes of responses not yet handed to the socket, in order.
// Small pieces (heads, chunk framing, short bodies) are copied into one buffer; large bodies that
// outlive the connection (the server's fixed body) are only referenced, so a 100 MB response costs
// no copy and no memory. A referenced body that also lies in a file is sent from the file (with
// sendfile(2), or from its pipes: io/body_pipes.hpp), so its bytes are not even copied into the socket.
// The owner drains the queue with gather() or front_file(), and consume(), around its system calls.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "io/body_pipes.hpp"

namespace http {

class out_queue {
 public:
  // Pieces of at least this size are referenced instead of copied (when the caller allows it).
  static constexpr std::size_t copy_limit = 2048;
  // Referenced pieces of at least this size go out with sendfile when they live in a file block;
  // below it one gathered write costs less than the extra system call.
  static constexpr std::size_t sendfile_limit = 16384;

  out_queue();

  // Appends a copy of `bytes`.
  void append(std::string_view bytes) {
    // Nearly always the bytes join the copies just before them, in room already there: one copy
    // into place, here inline; the rest (a new segment, more room) is append_new().
    if (!failed_ && !bytes.empty() && bytes.size() <= copies_capacity_ - copies_size_ && joins_last_copy()) {
      std::memcpy(copies_.get() + copies_size_, bytes.data(), bytes.size());
      copies_size_ += bytes.size();
      segments_.back().size += bytes.size();
      pending_ += bytes.size();
      return;
    }
    append_new(bytes);
  }
  // Appends `bytes` by reference when large; they must stay unchanged until consumed. `file_fd`,
  // when not -1, is a file holding the same bytes from `file_offset` on, to send them from, and
  // `pipes`, when not null, that file's pipes.
  void append_ref(std::string_view bytes, int file_fd = -1, off_t file_offset = 0,
                  const io::block_pipes* pipes = nullptr);

  // Bytes waiting to be sent.
  std::size_t pending() const { return pending_; }
  bool empty() const { return pending_ == 0; }
  // True when the queue holds enough that it should be sent before more is added.
  bool should_flush() const { return pending_ >= 4096 || segments_.size() >= 32; }

  // Fills up to `max` iovecs with the oldest pending bytes, up to (not into) the first file piece;
  // returns how many were filled. `file_follows`: a file piece comes right after them.
  int gather(iovec* iov, int max, bool* file_follows = nullptr) const;
  // When the oldest pending bytes are a file piece: its descriptor, offset, remaining length and the
  // file's pipes (or null).
  bool front_file(int& fd, off_t& offset, std::size_t& size, const io::block_pipes*& pipes) const;
  // Drops the first `n` pending bytes (after the socket took them).
  void consume(std::size_t n);

  // A write failed: everything pending is dropped and later appends are ignored.
  void fail();

  // Forgets everything and gives back memory beyond the usual size.
  void reset();

 private:
  struct segment {
    const char* ref;  // null: the bytes live in copies_ at `offset`
    std::size_t offset;
    std::size_t size;
    int file_fd = -1;  // >= 0: send from this file, at `file_offset`
    off_t file_offset = 0;
    const io::block_pipes* pipes = nullptr;
  };

  // Consecutive copies share one segment, so a run of small pieces is one iovec: the last segment
  // holds copies that end where the copies end, and some of it is still to be sent.
  bool joins_last_copy() const {
    return front_ < segments_.size() && segments_.back().ref == nullptr &&
           segments_.back().offset + segments_.back().size == copies_size_;
  }
  void append_new(std::string_view bytes);
  void reserve_copies(std::size_t capacity);

  // The copied bytes, in a block of copies_capacity_ of which the first copies_size_ are in use.
  std::unique_ptr<char[]> copies_;
  std::size_t copies_size_ = 0;
  std::size_t copies_capacity_ = 0;
  std::vector<segment> segments_;
  std::size_t front_ = 0;       // index of the first segment not fully sent
  std::size_t front_sent_ = 0;  // bytes of that segment already sent
  std::size_t pending_ = 0;
  bool failed_ = false;
};

}  // namespace http
