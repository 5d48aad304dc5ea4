// The routing rules in the order they are tried, and the redirect to the canonical path.
#include "server/dispatch.hpp"

#include "http/path.hpp"
#include "log/logger.hpp"
#include "server/response_writer.hpp"

namespace http {
namespace {

// The reply when no route matches.
void not_found(response_writer& w) {
  w.set_header("Content-Type", "text/plain; charset=utf-8");
  w.set_header("X-Content-Type-Options", "nosniff");
  w.write_status(404);
  w.write_body("404 page not found\n");
}

// The 417: the connection ends after it, never with the lingering close, whatever is left of the
// request body.
void expectation_failed(response_writer& w) {
  w.set_header("Connection", "close");
  w.write_status(417);
  w.close_without_lingering();
}

// Inline at each rule that routes, so the usual request reaches its handler in one call less.
// Returns what the handler promised of its answer (nothing, for the not-found reply).
[[gnu::always_inline]] inline answers look_up(std::string_view path, const request& req, response_writer& w,
                                              const router& routes) {
  const route r = routes.find(path);
  if (r.fn == nullptr) {
    not_found(w);
    return answers::vary;
  }
  r.fn(w, req);
  return r.kind;
}

void redirect(const request& req, response_writer& w, routing_scratch& s) {
  redirect_target(s.cleaned, req.url.raw_query, s.target);
  location_value(s.target, s.location);
  w.set_header("Location", s.location);
  bool own_type = !w.has_header("Content-Type");
  bool get = req.method == "GET";
  if (own_type && (get || req.method == "HEAD")) w.set_header("Content-Type", "text/html; charset=utf-8");
  w.write_status(301);
  if (own_type && get) {
    redirect_body(s.target, s.body);
    (void)w.write_body(s.body);
  }
}

}  // namespace

dispatched dispatch(const request& req, response_writer& w, const router& routes, routing_scratch& scratch,
                    const reading_outcome& found) {
  if (found.expectation_failed) {
    expectation_failed(w);
    return {};  // a request refused this way is not routed, and draws no warning
  }
  answers promise = answers::vary;  // the server's own replies promise nothing
  if (is_options_star(req)) {
    w.set_header("Content-Length", "0");
    if (found.options_body_too_large) w.mark_body_too_large();
  } else if (is_text(req.target, "*")) {
    if (req.at_least_1_1()) w.set_header("Connection", "close");
    w.write_status(400);
  } else if (is_text(req.method, "CONNECT")) {
    promise = look_up(req.url.path, req, w, routes);
  } else if (path_is_clean(req.url.path)) {
    promise = look_up(req.url.path, req, w, routes);
  } else {
    clean_path(req.url.path, scratch.cleaned);
    if (scratch.cleaned != req.url.path) {
      redirect(req, w, scratch);
    } else {
      promise = look_up(req.url.path, req, w, routes);
    }
  }
  // The warning is logged for each request, so a request that draws it is never answered again
  // without dispatch.
  if (req.url.raw_query.find(';') != std::string_view::npos) {
    logger::log_line(semicolon_warning);
    return {};
  }
  return {promise == answers::same_for_same_request};
}

}  // namespace http
