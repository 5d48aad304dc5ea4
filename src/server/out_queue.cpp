// The connection's queue of response bytes: copied pieces, referenced ones and file pieces, in order.
#include "server/out_queue.hpp"

#include <algorithm>

namespace http {

namespace {
constexpr std::size_t usual_capacity = 4096;
}

out_queue::out_queue() {
  reserve_copies(usual_capacity);
  segments_.reserve(8);
}

// Segments refer to copied bytes by offset, so moving the block leaves them valid, but iovecs
// already filled by gather() would still point into the old one. `capacity` must be at least
// copies_size_.
void out_queue::reserve_copies(std::size_t capacity) {
  std::unique_ptr<char[]> block(new char[capacity]);
  if (copies_size_ > 0) std::memcpy(block.get(), copies_.get(), copies_size_);
  copies_ = std::move(block);
  copies_capacity_ = capacity;
}

void out_queue::append_new(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  if (joins_last_copy()) {
    segments_.back().size += bytes.size();
  } else {
    segments_.push_back({nullptr, copies_size_, bytes.size()});
  }
  // Doubling keeps repeated growth rare: with 4000 of 4096 bytes used, 200 more give max(8192,
  // 4200) = 8192. copies_size_ is raised only afterwards, so the move copies just the bytes
  // already written.
  if (bytes.size() > copies_capacity_ - copies_size_)
    reserve_copies(std::max(2 * copies_capacity_, copies_size_ + bytes.size()));
  std::memcpy(copies_.get() + copies_size_, bytes.data(), bytes.size());
  copies_size_ += bytes.size();
  pending_ += bytes.size();
}

void out_queue::append_ref(std::string_view bytes, int file_fd, off_t file_offset,
                           const io::block_pipes* pipes) {
  if (bytes.size() < copy_limit) {
    append(bytes);
    return;
  }
  if (failed_) return;
  segment seg{bytes.data(), 0, bytes.size()};
  // A piece of 2048 to 16383 bytes is still referenced, but goes out from memory even when a file
  // holds it.
  if (file_fd >= 0 && bytes.size() >= sendfile_limit) {
    seg.file_fd = file_fd;
    seg.file_offset = file_offset;
    seg.pipes = pipes;
  }
  segments_.push_back(seg);
  pending_ += bytes.size();
}

// Changes nothing in the queue, so a repeated call gives the same bytes until consume(). A return
// of 0 with `file_follows` set means the front piece is for front_file().
int out_queue::gather(iovec* iov, int max, bool* file_follows) const {
  int n = 0;
  if (file_follows) *file_follows = false;
  for (std::size_t i = front_; i < segments_.size() && n < max; ++i) {
    const segment& s = segments_[i];
    if (s.file_fd >= 0) {
      if (file_follows) *file_follows = true;
      break;
    }
    const char* base = s.ref ? s.ref : copies_.get() + s.offset;
    std::size_t skip = i == front_ ? front_sent_ : 0;
    iov[n].iov_base = const_cast<char*>(base + skip);
    iov[n].iov_len = s.size - skip;
    ++n;
  }
  return n;
}

bool out_queue::front_file(int& fd, off_t& offset, std::size_t& size, const io::block_pipes*& pipes) const {
  if (front_ >= segments_.size() || segments_[front_].file_fd < 0) return false;
  const segment& s = segments_[front_];
  fd = s.file_fd;
  offset = s.file_offset + static_cast<off_t>(front_sent_);
  size = s.size - front_sent_;
  pipes = s.pipes;
  return true;
}

// `n` must not exceed pending(). With segments of 100 and 3000 bytes, consume(150) retires the
// first and leaves front_sent_ at 50.
void out_queue::consume(std::size_t n) {
  pending_ -= n;
  while (n > 0) {
    std::size_t left = segments_[front_].size - front_sent_;
    if (n < left) {
      front_sent_ += n;
      return;
    }
    n -= left;
    ++front_;
    front_sent_ = 0;
  }
  // Sent copies keep their room until the whole queue drains; only then can offsets restart at 0.
  if (pending_ == 0) {
    segments_.clear();
    copies_size_ = 0;
    front_ = 0;
    front_sent_ = 0;
  }
}

// failed_ stays set until reset().
void out_queue::fail() {
  failed_ = true;
  segments_.clear();
  copies_size_ = 0;
  front_ = 0;
  front_sent_ = 0;
  pending_ = 0;
}

void out_queue::reset() {
  segments_.clear();
  copies_size_ = 0;
  front_ = 0;
  front_sent_ = 0;
  pending_ = 0;
  failed_ = false;
  // Above 65536 bytes the block is replaced; copies_size_ is already 0, so nothing is copied over.
  if (copies_capacity_ > 16 * usual_capacity) reserve_copies(usual_capacity);
  if (segments_.capacity() > 256) {
    // clear() keeps the vector's capacity; swapping with an empty one releases it.
    std::vector<segment>().swap(segments_);
    segments_.reserve(8);
  }
}

}  // namespace http
