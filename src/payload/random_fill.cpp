// The fill: getrandom in requests of at most 2^25 - 1 bytes, the device fallback, and the timer thread
// that watches the first read.
#include "payload/random_fill.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>

#include "log/logger.hpp"

namespace payload {

namespace {

constexpr const char* device_path = "/dev/urandom";

// A system call's result as the kernel gives it: a failure is the errno value negated, not -1.
long kernel_result(long r) { return r < 0 ? -errno : r; }

// Runs `call`, retrying for as long as a signal interrupts it.
long retry_eintr(const std::function<long()>& call) {
  for (;;) {
    const long r = call();
    if (r != -EINTR) return r;
  }
}

// Watches one blocking call from a helper thread: if the call has not returned after `delay`, the warning
// goes out once. The call itself is never interrupted.
class blocked_watch {
 public:
  blocked_watch(std::chrono::steady_clock::duration delay,
                const std::function<void(std::string_view)>& warn) {
    try {
      thread_ = std::thread([this, delay, &warn] {
        std::unique_lock lock(mutex_);
        if (!done_changed_.wait_for(lock, delay, [this] { return done_; }) && warn) warn(blocked_warning);
      });
    } catch (const std::system_error&) {
      // No thread to spare: the fill still works, only the warning is lost.
    }
  }
  ~blocked_watch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  blocked_watch(const blocked_watch&) = delete;
  blocked_watch& operator=(const blocked_watch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

random_ops system_random_ops() {
  random_ops ops;
  ops.getrandom = [](std::span<std::byte> b) { return kernel_result(::getrandom(b.data(), b.size(), 0)); };
  ops.open_read_only = [](const char* path) { return kernel_result(::open(path, O_RDONLY | O_CLOEXEC)); };
  ops.read = [](int fd, std::span<std::byte> b) { return kernel_result(::read(fd, b.data(), b.size())); };
  ops.close = [](int fd) { ::close(fd); };
  ops.write_stderr = logger::write_stderr;
  return ops;
}

random_source::random_source(random_ops ops) : ops_(std::move(ops)) {}

random_source::~random_source() {
  if (device_fd_ >= 0 && ops_.close) ops_.close(device_fd_);
}

io::status random_source::fill(std::span<std::byte> block) {
  if (block.empty()) return {};
  std::lock_guard lock(mutex_);
  if (!getrandom_missing_ && fill_by_getrandom(block)) return {};
  // Whatever getrandom wrote before it failed is discarded: the device refills the block from its start.
  return fill_from_device(block);
}

long random_source::first_read_watched(const std::function<long()>& call) {
  if (first_read_done_) return call();
  first_read_done_ = true;
  blocked_watch watch(ops_.warn_after, ops_.write_stderr);
  return call();
}

bool random_source::fill_by_getrandom(std::span<std::byte> block) {
  for (std::size_t offset = 0; offset < block.size(); offset += max_getrandom_request) {
    const auto request = block.subspan(offset, std::min(max_getrandom_request, block.size() - offset));
    const long r = first_read_watched([&] { return ops_.getrandom(request); });
    if (r == -ENOSYS) getrandom_missing_ = true;
    // A short count is as good as a failure: the block must come from one source, whole.
    if (r < 0 || static_cast<std::size_t>(r) != request.size()) return false;
  }
  return true;
}

io::status random_source::fill_from_device(std::span<std::byte> block) {
  if (device_fd_ < 0) {
    const long opened = retry_eintr([&] { return ops_.open_read_only(device_path); });
    if (opened < 0) return io::status::system(static_cast<int>(-opened), "open /dev/urandom");
    device_fd_ = static_cast<int>(opened);
  }
  std::size_t offset = 0;
  while (offset < block.size()) {
    const auto rest = block.subspan(offset);
    const long r =
        first_read_watched([&] { return retry_eintr([&] { return ops_.read(device_fd_, rest); }); });
    if (r == -EAGAIN) continue;  // nothing yet; the device will have more
    if (r < 0) return io::status::system(static_cast<int>(-r), "read /dev/urandom");
    if (r == 0) return io::status::failure(0, "read /dev/urandom: unexpected end of file");
    offset += static_cast<std::size_t>(r);
  }
  return {};
}

io::status fill_random(std::span<std::byte> block) {
  // Never destroyed, so the device stays open for the life of the process and no exit-time order matters.
  static random_source* const source = new random_source(system_random_ops());
  return source->fill(block);
}

}  // namespace payload
