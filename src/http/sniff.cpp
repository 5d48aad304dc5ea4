// Content-type detection: the signature table, built at compile time, and the five ways a row can match.
// Rows are tried in table order and the first that matches decides, so the order is part of the meaning.
#include "http/sniff.hpp"

#include <array>
#include <cstdint>
#include <iterator>

namespace http {

namespace {

using namespace std::string_view_literals;

// Kept in one array so that every result, whichever row produced it, is the very same view.
constexpr std::string_view result_texts[] = {
    "text/html; charset=utf-8"sv,
    "text/xml; charset=utf-8"sv,
    "application/pdf"sv,
    "application/postscript"sv,
    "text/plain; charset=utf-16be"sv,
    "text/plain; charset=utf-16le"sv,
    "text/plain; charset=utf-8"sv,
    "image/x-icon"sv,
    "image/bmp"sv,
    "image/gif"sv,
    "image/webp"sv,
    "image/png"sv,
    "image/jpeg"sv,
    "audio/basic"sv,
    "audio/aiff"sv,
    "audio/mpeg"sv,
    "application/ogg"sv,
    "audio/midi"sv,
    "video/avi"sv,
    "audio/wave"sv,
    "video/mp4"sv,
    "video/webm"sv,
    "application/vnd.ms-fontobject"sv,
    "font/ttf"sv,
    "font/otf"sv,
    "font/collection"sv,
    "font/woff"sv,
    "font/woff2"sv,
    "application/x-gzip"sv,
    "application/zip"sv,
    "application/x-rar-compressed"sv,
    "application/wasm"sv,
    "application/octet-stream"sv,
};
constexpr std::string_view fallback_type = std::end(result_texts)[-1];

// Maps a type text to its entry in result_texts; a text missing there stops the build.
consteval std::string_view canonical(std::string_view text) {
  for (std::string_view t : result_texts)
    if (t == text) return t;
  throw "content type missing from result_texts";
}

enum class row_kind : std::uint8_t { exact, masked, html_tag, mp4_box, text };

struct signature_row {
  row_kind kind;
  std::string_view pattern;  // exact, masked, html_tag
  std::string_view mask;     // masked only; as long as the pattern
  bool skip_whitespace;      // masked only; html_tag rows always skip, the others never do
  std::string_view content_type;
};

consteval signature_row exact(std::string_view pattern, std::string_view type) {
  return {row_kind::exact, pattern, {}, false, canonical(type)};
}
consteval signature_row masked(std::string_view mask, std::string_view pattern, bool skip_whitespace,
                               std::string_view type) {
  return {row_kind::masked, pattern, mask, skip_whitespace, canonical(type)};
}
consteval signature_row html_tag(std::string_view pattern) {
  return {row_kind::html_tag, pattern, {}, true, canonical("text/html; charset=utf-8")};
}
consteval signature_row mp4_box() { return {row_kind::mp4_box, {}, {}, false, canonical("video/mp4")}; }
consteval signature_row text() {
  return {row_kind::text, {}, {}, true, canonical("text/plain; charset=utf-8")};
}

// Zero bytes before a letter are written "\0": a hex escape would swallow a following "A" or "a".
constexpr std::array signature_table = {
    html_tag("<!DOCTYPE HTML"),
    html_tag("<HTML"),
    html_tag("<HEAD"),
    html_tag("<SCRIPT"),
    html_tag("<IFRAME"),
    html_tag("<H1"),
    html_tag("<DIV"),
    html_tag("<FONT"),
    html_tag("<TABLE"),
    html_tag("<A"),
    html_tag("<STYLE"),
    html_tag("<TITLE"),
    html_tag("<B"),
    html_tag("<BODY"),
    html_tag("<BR"),
    html_tag("<P"),
    html_tag("<!--"),
    masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"),
    exact("%PDF-"sv, "application/pdf"),
    exact("%!PS-Adobe-"sv, "application/postscript"),
    // Byte-order marks: the two bytes after a UTF-16 mark (one after UTF-8's) must exist but are free.
    masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"),
    masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"),
    masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"),
    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM"sv, "image/bmp"),
    exact("GIF87a"sv, "image/gif"),
    exact("GIF89a"sv, "image/gif"),
    // RIFF containers: bytes 4 to 7 hold the chunk length and are free.
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
           false, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"),
    masked("\xFF\xFF\xFF\xFF"sv, ".snd"sv, false, "audio/basic"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\0\0\0\0AIFF"sv, false, "audio/aiff"),
    masked("\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"),
    masked("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"),
    masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\0\0\0\0AVI "sv, false, "video/avi"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false,
           "audio/wave"),
    mp4_box(),
    exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
    // Embedded OpenType: only the "LP" magic at offset 34 is fixed; the header before it is free.
    masked("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv,
           "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv, false,
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO"sv, "font/otf"),
    exact("ttcf"sv, "font/collection"),
    exact("wOFF"sv, "font/woff"),
    exact("wOF2"sv, "font/woff2"),
    exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    exact("PK\x03\x04"sv, "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    exact("\0asm"sv, "application/wasm"),
    text(),
};

// Checks the table against the rules its matchers rely on, so a slip in an entry fails the build.
consteval bool table_is_sound() {
  if (signature_table.size() != 52 || signature_table.back().kind != row_kind::text) return false;
  for (const signature_row& row : signature_table) {
    if (row.kind == row_kind::masked) {
      if (row.mask.size() != row.pattern.size()) return false;
      for (std::size_t i = 0; i < row.mask.size(); ++i)
        if ((row.pattern[i] & ~row.mask[i]) != 0) return false;
    }
    if (row.kind == row_kind::html_tag) {
      if (row.pattern.empty() || row.pattern[0] != '<') return false;
      for (char c : row.pattern)
        if (c >= 'a' && c <= 'z') return false;
    }
  }
  // Every result but the fallback must be reachable from some row.
  for (std::string_view t : result_texts) {
    bool used = t == fallback_type;
    for (const signature_row& row : signature_table) used = used || row.content_type == t;
    if (!used) return false;
  }
  return signature_table[40].pattern.size() == 36;  // row 41: 34 free bytes, then "LP"
}
static_assert(table_is_sound());

constexpr bool is_whitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Control bytes that do not occur in text: all below 0x20 except tab, LF, FF, CR and ESC.
constexpr bool is_non_text(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

constexpr unsigned char byte_at(std::string_view data, std::size_t i) {
  return static_cast<unsigned char>(data[i]);
}

bool matches_exact(const signature_row& row, std::string_view data) {
  return data.substr(0, row.pattern.size()) == row.pattern;
}

bool matches_masked(const signature_row& row, std::string_view data, std::size_t first_non_ws) {
  if (row.mask.size() != row.pattern.size()) return false;
  const std::size_t start = row.skip_whitespace ? first_non_ws : 0;
  if (data.size() - start < row.pattern.size()) return false;
  for (std::size_t i = 0; i < row.pattern.size(); ++i)
    if ((byte_at(data, start + i) & byte_at(row.mask, i)) != byte_at(row.pattern, i)) return false;
  return true;
}

// Tag names match in either letter case; the byte after the name must close it (space or '>'), so
// "<B" does not claim "<BR>" or "<BODY>", nor "<P" a word like "<PRE>".
bool matches_html_tag(const signature_row& row, std::string_view data, std::size_t first_non_ws) {
  const std::string_view rest = data.substr(first_non_ws);
  const std::size_t n = row.pattern.size();
  if (rest.size() < n + 1) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char p = byte_at(row.pattern, i);
    unsigned char d = byte_at(rest, i);
    if (p >= 'A' && p <= 'Z') d &= 0xDF;
    if (d != p) return false;
  }
  const unsigned char terminator = byte_at(rest, n);
  return terminator == ' ' || terminator == '>';
}

// An ISO base media file starts with an "ftyp" box: a big-endian size, "ftyp", the major brand, a
// minor version (bytes 12 to 15, never a brand), then compatible brands up to the end of the box.
bool matches_mp4_box(std::string_view data) {
  if (data.size() < 12) return false;
  const std::uint32_t box_size = (std::uint32_t{byte_at(data, 0)} << 24) |
                                 (std::uint32_t{byte_at(data, 1)} << 16) |
                                 (std::uint32_t{byte_at(data, 2)} << 8) | std::uint32_t{byte_at(data, 3)};
  if (box_size > data.size() || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp"sv) return false;
  // box_size is a multiple of 4, so every brand read here lies wholly inside the box and the data.
  for (std::size_t offset = 8; offset < box_size; offset += 4) {
    if (offset == 12) continue;
    if (data.substr(offset, 3) == "mp4"sv) return true;
  }
  return false;
}

// Whitespace is text too, so starting at the first non-whitespace byte only saves work.
bool is_text(std::string_view data, std::size_t first_non_ws) {
  for (std::size_t i = first_non_ws; i < data.size(); ++i)
    if (is_non_text(byte_at(data, i))) return false;
  return true;
}

bool row_matches(const signature_row& row, std::string_view data, std::size_t first_non_ws) {
  switch (row.kind) {
    case row_kind::exact:
      return matches_exact(row, data);
    case row_kind::masked:
      return matches_masked(row, data, first_non_ws);
    case row_kind::html_tag:
      return matches_html_tag(row, data, first_non_ws);
    case row_kind::mp4_box:
      return matches_mp4_box(data);
    case row_kind::text:
      return is_text(data, first_non_ws);
  }
  return false;
}

}  // namespace

std::string_view detect_content_type(std::string_view data) noexcept {
  const std::string_view considered = data.substr(0, sniff_length);
  std::size_t first_non_ws = 0;
  while (first_non_ws < considered.size() && is_whitespace(byte_at(considered, first_non_ws))) ++first_non_ws;
  for (const signature_row& row : signature_table)
    if (row_matches(row, considered, first_non_ws)) return row.content_type;
  return fallback_type;
}

}  // namespace http
