// A file block's bytes also held in pipes, so that responses hand its pages to the socket with tee(2)
// and splice(2). sendfile(2) looks every page up in the file again for every response it sends; the
// buffers of a pipe filled once with vmsplice(2) already name the pages, tee copies those references
// into a pipe of the connection's, and splice moves them on into the socket. The bytes are never
// copied either way. Where pipes of the size cannot be had, the block goes out with sendfile alone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "io/fd_state.hpp"
#include "io/file_block.hpp"

namespace io {

// The bytes one pipe of the block holds, and so each connection's pipe: a tee and a few splices
// carry that much, and the pipes of many connections fit in what the system lets a user's pipes hold.
inline constexpr std::size_t body_pipe_chunk = std::size_t{256} << 10;

// The pipes that hold one file block's bytes.
class block_pipes;

// Puts the bytes of `block`, which must never change again (sealed), into pipes of `chunk` bytes each
// (a multiple of the page size; the last pipe holds what is left), to be handed with the block's
// descriptor to splice_pipe::send. Null when the system refuses such pipes, or when a block is too
// large for them: the block is then sent with sendfile. The pipes live as long as the process.
const block_pipes* make_block_pipes(const file_block& block, std::size_t chunk = body_pipe_chunk);

// One loop's own pipes for the blocks it sends, filled once from its own copy of their bytes. Every
// tee and splice takes or drops a reference on each page it passes (four per page and response); with
// one set of pages for all the loops, those counts move between the loops' cores with every response.
// A copy per loop keeps each count on one core: about 3 to 5 % less server time per byte over
// loopback. A loop's context holds one; used on that loop's thread only. What it made is closed with
// it.
class pipe_copies {
 public:
  pipe_copies();
  ~pipe_copies();
  pipe_copies(const pipe_copies&) = delete;
  pipe_copies& operator=(const pipe_copies&) = delete;

  // The pipes to send `shared`'s bytes from: pipes of this loop's own, made on first use, for blocks
  // of a few MiB at most and within the pipe pages the blocks may take; else `shared` itself (null
  // for null).
  const block_pipes* of(const block_pipes* shared);

 private:
  struct entry {
    const block_pipes* shared;
    block_pipes* own;  // null: the loop sends from the shared pipes
  };
  std::vector<entry> entries_;
  std::size_t copied_ = 0;  // bytes of the blocks copied
};

// A connection's own pipe. Between a tee and the splices that empty it, it holds references to pages
// of one chunk that have not yet gone to the socket: at most one chunk, whatever the peer's pace.
// The process's pipes hold a quarter of the pages the system allows a user's pipes at most (see
// fs.pipe-user-pages-soft); a connection that finds none left sends with sendfile.
class splice_pipe {
 public:
  splice_pipe() = default;
  ~splice_pipe();
  splice_pipe(const splice_pipe&) = delete;
  splice_pipe& operator=(const splice_pipe&) = delete;

  // Sends up to `count` bytes of the file `file_fd` from `*offset`, which it advances, as sendfile(2)
  // does (EAGAIN clears s.writable): from this pipe what it holds, else, from the start of a chunk
  // of `pipes` (the file's, or null; the loop's own copy of them: pipe_copies), that chunk teed into it, else
  // with sendfile itself. `more_follows`: other bytes come right after these (the framing that ends
  // a chunked body, the end of stream), so the last of them wait to share a segment with those.
  ssize_t send(fd_state& s, const block_pipes* pipes, int file_fd, off_t* offset, std::size_t count,
               bool more_follows = false);
  // Bytes held for the socket.
  std::size_t held() const { return held_; }
  // Forgets what it holds (the response it was for ends unsent): a pipe that holds bytes is closed,
  // and made again when next needed.
  void drop();
  // Closes the pipe, with what it holds; the next send makes a new one.
  void close();

 private:
  bool open(std::size_t capacity);  // makes the pipe, with room for `capacity` bytes

  int read_end_ = -1;
  int write_end_ = -1;
  std::size_t capacity_ = 0;
  std::size_t pages_ = 0;  // of the process's budget of pipe pages, taken while the pipe is open
  std::size_t held_ = 0;
  int file_fd_ = -1;  // the file whose bytes up to `end_` the pipe holds
  off_t end_ = 0;
};

}  // namespace io
