// The repeated-head fuzz targets' driver, shared by the one on epoll (repeated_head_fuzz.cpp) and the
// one on io_uring (repeated_head_uring_fuzz.cpp). A route whose handler promises that its answer is
// one of the request alone (answers::same_for_same_request) lets the connection give a head that
// repeats the last one byte for byte the last answer again, without parsing or dispatch. That must not
// show on the wire: the same byte stream, cut into the same pieces, is served on two connections, each
// on a loop of its own, one through routes whose handler makes no promise (answers::vary: every head
// is parsed and dispatched) and one through the same handler with the promise. The two reply streams
// must be the same bytes once each Date value is masked (the two may fall in different seconds), and
// both connections must end within the deadline. Whether an end comes as an end of stream or as a
// reset is not compared: it tells whether the client's last bytes had been read when the server
// closed, which is timing, on either path. An interim "100 Continue" is compared as it is: it is sent
// when a handler's reply reads the body through the wrapper, which depends on the bytes alone.
//
// Input: as the connection targets' (connection_driver.hpp): byte 0 picks the handler's body, byte 1
// seeds the cuts, the rest is the client's byte stream.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection_driver.hpp"
#include "http/http_date.hpp"

namespace {

enum side : int { full_path = 0, may_repeat = 1 };

// Handler calls on each side's current connection: the side that makes no promise must call its
// handler at least as often as the one that does, which may answer some requests without a call.
std::array<std::atomic<int>, 2> plain_calls{};

// The plain fixed-body handler, the same on both sides: its answer is one of the request alone.
template <int Side, int I>
void plain_answer(http::response_writer& w, const http::request&) {
  plain_calls[Side].fetch_add(1);
  (void)w.write_body(bodies()[I]);
}

template <int Side, int... I>
constexpr std::array<http::handler_fn, sizeof...(I)> make_plain_answers(std::integer_sequence<int, I...>) {
  return {&plain_answer<Side, I>...};
}

// The routes of one side, one router per body: "/" and the subtree "/s/" (a longest-prefix match,
// whose promise comes from its own registration) answer with the body; any other path is not found.
template <int Side>
const std::vector<http::router>* side_routers(http::answers kind) {
  auto* routers = new std::vector<http::router>(body_count);  // never freed, as the loops never end
  constexpr auto answers = make_plain_answers<Side>(std::make_integer_sequence<int, body_count>{});
  for (int i = 0; i < body_count; ++i) {
    http::router& r = (*routers)[static_cast<std::size_t>(i)];
    r.handle("/", answers[i], kind);
    r.handle("/s/", answers[i], kind);
  }
  return routers;
}

// The two loops, started on engine `e` on first use; each returns its hand-off pipe.
std::array<int, 2> repeat_pipes(io::engine e) {
  static const std::array<int, 2> pipes = [e] {
    return std::array<int, 2>{
        start_server_loop(e, side_routers<full_path>(http::answers::vary)),
        start_server_loop(e, side_routers<may_repeat>(http::answers::same_for_same_request))};
  }();
  return pipes;
}

// `replies` with each Date value replaced by a mark of the same size. Each value must be the text of
// a second in [from, to]: an answer given again from an image made in an earlier second must have
// had its Date brought up to date.
std::string mask_dates(std::string_view replies, std::int64_t from, std::int64_t to) {
  constexpr std::string_view field = "\r\nDate: ";
  std::string out(replies);
  for (std::size_t at = out.find(field); at != std::string::npos; at = out.find(field, at + 1)) {
    const std::size_t value = at + field.size();
    if (out.size() - value < http::http_date_size) fail("a Date value cut short", replies);
    bool known = false;
    for (std::int64_t second = from; second <= to && !known; ++second) {
      char text[http::http_date_size];
      http::format_http_date(second, text);
      known = out.compare(value, http::http_date_size, text, http::http_date_size) == 0;
    }
    if (!known) fail("a Date value that is not the current second's", replies);
    out.replace(value, http::http_date_size, http::http_date_size, '#');
  }
  return out;
}

// Shows where the two reply streams part, then fails with `what`.
[[noreturn]] void fail_apart(const char* what, const client& full, const client& repeat) {
  const std::string_view a = full.received();
  const std::string_view b = repeat.received();
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const std::size_t from = at > 300 ? at - 300 : 0;
  std::fprintf(stderr, "the reply streams (%zu and %zu bytes) part at byte %zu; from byte %zu:\n", a.size(),
               b.size(), at, from);
  for (const auto& [name, replies] : {std::pair{"full path", a}, std::pair{"may repeat", b}}) {
    const std::string_view shown = replies.substr(std::min(from, replies.size()), 1000);
    std::fprintf(stderr, "-- %s:\n%.*s\n", name, static_cast<int>(shown.size()), shown.data());
  }
  fail(what);
}

// Runs one input on both loops of engine `e` (the same engine on every call of a run).
int fuzz_repeated_heads(const std::uint8_t* data, std::size_t size, io::engine e) {
  if (size < 2) return 0;
  const int body = data[0] % body_count;
  const std::uint8_t cut_seed = data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::array<int, 2> to_server = repeat_pipes(e);

  // The loops read the wall clock once a turn: a second either side is still the current one.
  const std::int64_t first_second = static_cast<std::int64_t>(std::time(nullptr)) - 1;
  // The previous input's connections have ended (their clients saw it), so no handler runs now.
  for (auto& calls : plain_calls) calls.store(0);
  int full_fds[2];
  int repeat_fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, full_fds) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, repeat_fds) != 0)
    fail("socketpair");
  client full(full_fds[0]);
  client repeat(repeat_fds[0]);
  const handoff to_full{full_fds[1], body};
  const handoff to_repeat{repeat_fds[1], body};
  if (::write(to_server[full_path], &to_full, sizeof to_full) != static_cast<ssize_t>(sizeof to_full) ||
      ::write(to_server[may_repeat], &to_repeat, sizeof to_repeat) != static_cast<ssize_t>(sizeof to_repeat))
    fail("hand-off write");

  // Each piece goes to both before either gets the next, so both servers read the same pieces.
  for (stream_cuts cuts(stream, cut_seed); !cuts.done();) {
    const std::string_view piece = cuts.next();
    full.send_piece(piece);
    repeat.send_piece(piece);
    if (cuts.done()) break;
    full.await_drain();
    repeat.await_drain();
  }
  full.finish_sending();
  repeat.finish_sending();
  const bool full_ended = full.read_to_end();
  const bool repeat_ended = repeat.read_to_end();
  if (!full_ended) fail("the full path did not end the connection", full.received());
  if (!repeat_ended) fail("the connection that may repeat answers did not end", repeat.received());

  const std::int64_t last_second = static_cast<std::int64_t>(std::time(nullptr)) + 1;
  if (mask_dates(full.received(), first_second, last_second) !=
      mask_dates(repeat.received(), first_second, last_second))
    fail_apart("an answer given again differs from the full path's", full, repeat);
  if (plain_calls[may_repeat].load() > plain_calls[full_path].load())
    fail_apart("more handler calls where answers may be given again", full, repeat);
  return 0;
}

}  // namespace
