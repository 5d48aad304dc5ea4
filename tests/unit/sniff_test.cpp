// Tests of detect_content_type: every signature row with a near miss, the 512-byte window, whitespace
// skipping, tag terminators, table order, the MP4 box walk and the text/non-text byte classes.
#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

// These constants hold the types that several cases expect; a type needed in few rows is spelled
// out there. EXPECT_EQ compares the views by content, so they need not share storage with the
// detector's own strings.
constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view xml = "text/xml; charset=utf-8";
constexpr std::string_view plain = "text/plain; charset=utf-8";
constexpr std::string_view octet = "application/octet-stream";
constexpr std::string_view mp4 = "video/mp4";
constexpr std::string_view icon = "image/x-icon";
constexpr std::string_view eot = "application/vnd.ms-fontobject";

// Runs detection on an exactly sized heap copy, so AddressSanitizer reports any read past the input.
std::string_view sniff(const std::string& input) {
  // A std::string keeps a terminating NUL after its data, so a read one byte too far there could
  // go unreported. The array holds exactly input.size() bytes, and an empty input gets a
  // zero-length array.
  auto copy = std::make_unique<char[]>(input.size());
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
  // The copy is freed on return, so callers may use the result only if it does not point into the
  // input. The storage test at the end of the tests relies on this.
  return http::detect_content_type(std::string_view(copy.get(), input.size()));
}

// The input is a std::string so that it can hold NUL bytes, and name is what a failed expectation
// prints, since many inputs are unprintable.
struct sniff_case {
  const char* name;
  std::string input;
  std::string_view expected;
};

// An ftyp box: size (big endian), "ftyp", then `rest`, zero-filled up to `length` bytes.
std::string ftyp_box(unsigned size, const std::string& rest, std::size_t length) {
  // The cast keeps the low eight bits of each shifted value. A size of 508, 0x1FC, becomes 00 00
  // 01 FC.
  std::string s = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                   static_cast<char>(size)};
  // The type fills offsets 4 to 7, so rest starts at offset 8: the major brand there, the minor
  // version at 12, further brands from 16 on.
  s += "ftyp" + rest;
  // The data length is independent of the size written in the box, so a case can claim more bytes
  // than it supplies (size 20 in 16 bytes) or fewer (size 16 in 24).
  s.resize(length, '\0');
  return s;
}

// Zero bytes before a letter are written "\0": a hex escape would swallow a following "A" or "a".
const std::vector<sniff_case>& signature_cases() {
  // The table is built once, on the first call, and shared by several tests. The s suffix matters
  // for inputs with NUL bytes: a plain literal would convert to a std::string that stops at the
  // first one, leaving the icon row empty.
  static const std::vector<sniff_case> cases = {
      {"html", "<html>"s, html},
      {"xml alone", "<?xml"s, xml},
      {"xml declaration", "<?xml version=\"1.0\"?>"s, xml},
      {"xml after whitespace", "\r\n <?xml"s, xml},
      {"xml is case-exact", "<?XML "s, plain},
      {"xml cut short", "<?xm"s, plain},
      {"pdf", "%PDF-1.7"s, "application/pdf"},
      {"pdf cut short", "%PDF"s, plain},
      {"postscript", "%!PS-Adobe-3.0"s, "application/postscript"},
      {"postscript cut short", "%!PS-Adobe"s, plain},
      {"utf-16be", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"utf-16be mark alone", "\xFE\xFF"s, plain},
      {"utf-16be three bytes", "\xFE\xFF\x41"s, plain},
      {"utf-16le", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"utf-16le mark alone", "\xFF\xFE"s, plain},
      {"utf-8 mark before a non-text byte", "\xEF\xBB\xBF\x00"s, plain},
      {"utf-8 mark alone", "\xEF\xBB\xBF"s, plain},
      {"broken utf-8 mark", "\xEF\xBB\x00\x00"s, octet},
      {"icon", "\x00\x00\x01\x00"s, icon},
      {"icon cut short", "\x00\x00\x01"s, octet},
      {"cursor", "\x00\x00\x02\x00"s, icon},
      {"near miss", "\x00\x00\x03\x00"s, octet},
      {"bmp", "BM"s, "image/bmp"},
      {"bmp is case-exact", "bM"s, plain},
      {"gif87a", "GIF87a"s, "image/gif"},
      {"gif89a", "GIF89a"s, "image/gif"},
      {"gif near miss", "GIF88a"s, plain},
      {"webp", "RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp"},
      {"webp needs all 14 bytes", "RIFF\x01\x02\x03\x04WEBPV"s, octet},
      {"webp wrong container", "RIFX\x01\x02\x03\x04WEBPVP"s, octet},
      {"png", "\x89PNG\r\n\x1A\n"s, "image/png"},
      {"png cut short", "\x89PNG\r\n\x1A"s, octet},
      {"jpeg", "\xFF\xD8\xFF"s, "image/jpeg"},
      {"jpeg cut short", "\xFF\xD8"s, plain},
      {"snd alone", ".snd"s, "audio/basic"},
      {"snd header", ".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"snd is case-exact", ".SND\x00"s, octet},
      {"aiff", "FORMsizeAIFF"s, "audio/aiff"},
      {"aiff near miss", "FORMsizeAIFC"s, plain},
      {"id3 alone", "ID3"s, "audio/mpeg"},
      {"id3 tag", "ID3\x04\x00"s, "audio/mpeg"},
      {"id3 is case-exact", "id3\x00"s, octet},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"ogg wrong version", "OggS\x01"s, octet},
      {"ogg needs five bytes", "OggS"s, plain},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"midi wrong length", "MThd\x00\x00\x00\x07"s, octet},
      {"midi cut short", "MThd\x00\x00\x00"s, octet},
      {"avi", "RIFFsizeAVI LIST"s, "video/avi"},
      {"avi near miss", "RIFFsizeAVI\0"s, octet},
      {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"wave cut short", "RIFF\x24\x00\x00\x00WAV"s, octet},
      {"mp4", ftyp_box(12, "mp41", 12), mp4},
      {"webm", "\x1A\x45\xDF\xA3"s, "video/webm"},
      {"webm cut short", "\x1A\x45\xDF"s, octet},
      {"eot after zeros", std::string(34, '\0') + "LP", eot},
      {"eot after text bytes", std::string(34, '\xAB') + "LP", eot},
      {"magic one byte early", std::string(33, '\0') + "LPx", octet},
      {"magic cut short", std::string(34, '\0') + "L", octet},
      {"magic is case-exact", std::string(34, 'x') + "lp", plain},
      {"ttf", "\x00\x01\x00\x00"s, "font/ttf"},
      {"ttf cut short", "\x00\x01\x00"s, octet},
      {"otf", "OTTO"s, "font/otf"},
      {"otf cut short", "OTT"s, plain},
      {"collection", "ttcf"s, "font/collection"},
      {"woff", "wOFF"s, "font/woff"},
      {"woff is case-exact", "WOFF"s, plain},
      {"woff2", "wOF2"s, "font/woff2"},
      {"woff cut short", "wOF"s, plain},
      {"gzip", "\x1F\x8B\x08"s, "application/x-gzip"},
      {"gzip cut short", "\x1F\x8B"s, octet},
      {"zip", "PK\x03\x04"s, "application/zip"},
      {"zip near miss", "PK\x05\x06"s, octet},
      {"rar", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"rar5 cut short", "Rar!\x1A\x07\x01"s, octet},
      {"rar near miss", "Rar!\x1A\x07\x02\x00"s, octet},
      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
      {"wasm is case-exact", "\0ASM"s, octet},
      {"default body", "Hello,World!"s, plain},
      {"empty", ""s, plain},
      {"fallback", "\x01\x02\x03"s, octet},
  };
  return cases;
}

TEST(detect_content_type, every_row_and_its_near_misses) {
  for (const sniff_case& c : signature_cases()) EXPECT_EQ(sniff(c.input), c.expected) << c.name;
}

// Row 23 yields the same text as the text row, so only a non-text byte after the mark shows it fired.
TEST(detect_content_type, utf_8_mark_row_fires_before_the_text_row) {
  // The bytes 00 01 02 would make the text row fail, so plain text can come only from the mark.
  // With the third mark byte changed, the same tail gives the fallback.
  EXPECT_EQ(sniff("\xEF\xBB\xBF\x00\x01\x02"s), plain);
  EXPECT_EQ(sniff("\xEF\xBB\x01\x00\x01\x02"s), octet);
}

// The patterns are in upper case and without a terminator, which the test appends. Some are
// prefixes of others, such as "<B" of "<BR" and "<BODY"; the terminator keeps them apart.
const std::vector<std::string> html_patterns = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--",
};

std::string lower(std::string s) {
  // Only A to Z move, by 32 ('A' 65 to 'a' 97). The digit in "<H1", the punctuation of "<!--" and
  // the doctype's space stay as they are, and no locale is involved.
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return s;
}

TEST(detect_content_type, html_rows_match_either_case_and_need_a_terminator) {
  for (const std::string& p : html_patterns) {
    EXPECT_EQ(sniff(p + ">"), html) << p;
    EXPECT_EQ(sniff(lower(p) + ">"), html) << p;
    EXPECT_EQ(sniff(lower(p) + " "), html) << p;
    EXPECT_EQ(sniff(" \t\r\n\x0C" + lower(p) + ">"), html) << p;
    // A pattern that ends the input has no terminator, so it is no tag. Its bytes are all text
    // bytes, which is why this and the next three lines expect plain text and not the fallback.
    EXPECT_EQ(sniff(p), plain) << p << " with nothing after it";
    EXPECT_EQ(sniff(p + "/>"), plain) << p;
    // Newline and tab are skipped in front of a tag but do not end one, so the two sets of bytes
    // must stay separate.
    EXPECT_EQ(sniff(lower(p) + "\n"), plain) << p;
    EXPECT_EQ(sniff(lower(p) + "\t"), plain) << p;
  }
}

// Folding case by clearing bit 0x20 on every byte would confuse unrelated ones: '!' 0x21 would
// equal 0x01, '1' 0x31 would equal 0x11 and a space would equal NUL. 0xE1 and 0xC1 differ from 'a'
// and 'A' only in the top bit. The control bytes make the expected result the fallback, while the
// high bytes count as text.
TEST(detect_content_type, html_tag_edge_cases) {
  const std::vector<sniff_case> cases = {
      {"doctype in lower case", "<!doctype html>"s, html},
      {"doctype with two spaces", "<!DOCTYPE  HTML>"s, plain},
      {"comment followed by a letter", "<!--x-->"s, plain},
      {"h1 is a tag of its own, not h followed by a digit", "<h1>"s, html},
      {"br is its own tag, not b with a letter after it", "<br>"s, html},
      {"p followed by two letters", "<pre>"s, plain},
      {"b followed by a letter", "<bx>"s, plain},
      // Only letters match without regard to case; other pattern bytes are compared exactly.
      {"0x01 is not '!'", "<\x01-- "s, octet},
      {"0x11 is not '1'", "<h\x11 "s, octet},
      {"NUL is not the doctype space", "<!DOCTYPE\x00HTML>"s, octet},
      {"0xE1 is not a letter a", "<\xE1>"s, plain},
      {"0xC1 is not a letter A", "<\xC1 "s, plain},
  };
  for (const sniff_case& c : cases) EXPECT_EQ(sniff(c.input), c.expected) << c.name;
}

// Tab, LF, FF, CR and ESC (0x1B) are the control bytes below 0x20 that count as text, as does
// everything from 0x20 up. Pass b as 0 to 255: a high byte taken from a signed char would be
// negative and count as non-text.
bool is_non_text_byte(int b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

TEST(detect_content_type, only_space_and_gt_terminate_a_tag) {
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    const std::string input = "<p"s + static_cast<char>(b);
    // Three outcomes are possible: '>' (0x3E) completes the tag, 0x0B is no terminator and spoils
    // the text, and a tab is no terminator but still text.
    const std::string_view expected = (b == ' ' || b == '>') ? html : is_non_text_byte(b) ? octet : plain;
    EXPECT_EQ(sniff(input), expected) << "terminator byte " << b;
  }
}

TEST(detect_content_type, only_html_and_xml_rows_skip_whitespace) {
  // The s suffix makes this a std::string, whose range leaves out the terminating NUL; looping
  // over the bare literal would also test NUL as whitespace.
  for (char ws : " \t\n\x0C\r"s) {
    const std::string w(1, ws);
    EXPECT_EQ(sniff(w + "<html>"), html) << int(ws);
    EXPECT_EQ(sniff(w + w + "<?xml"), xml) << int(ws);
    // These signatures must start at offset 0. Pushed back by one byte they no longer match, and
    // since they consist of text bytes the result is plain text.
    EXPECT_EQ(sniff(w + "%PDF-"), plain) << int(ws);
    EXPECT_EQ(sniff(w + "BM"), plain) << int(ws);
    EXPECT_EQ(sniff(w + "ID3"), plain) << int(ws);
    // This signature and the RIFF one below contain NUL bytes, so once the match is lost the
    // fallback is expected instead of plain text.
    EXPECT_EQ(sniff(w + "\xFE\xFF\x00\x41"s), octet) << int(ws);
    EXPECT_EQ(sniff(w + "RIFF\x24\x00\x00\x00WAVE"s), octet) << int(ws);
  }
  // Vertical tab is not whitespace here, and it is a non-text byte.
  EXPECT_EQ(sniff("\x0B<html>"s), octet);
  EXPECT_EQ(sniff("\x0B<?xml"s), octet);
  // Skipping uses up the whole input, so there is no tag left to match, and these five bytes are
  // all text.
  EXPECT_EQ(sniff(" \t\r\n\x0C"s), plain);
}

TEST(detect_content_type, only_the_first_512_bytes_count) {
  // The window covers indexes 0 to 511. With 506 spaces, "<html>" ends at index 511 and still
  // counts; with 507 the '>' falls on index 512 and the tag lacks its terminator. "<?xml" needs no
  // terminator, so it fits after 507 spaces and is cut to "<?xm" after 508.
  const std::vector<sniff_case> cases = {
      {"NUL at index 511", std::string(511, 'a') + '\0', octet},
      {"NUL at index 512", std::string(512, 'a') + '\0', plain},
      {"NUL far past the window", std::string(512, 'a') + std::string(1000, '\0'), plain},
      {"tag terminator is the 512th byte", std::string(506, ' ') + "<html>", html},
      {"tag terminator is the 513th byte", std::string(507, ' ') + "<html>", plain},
      {"tag with no room for a terminator", std::string(507, ' ') + "<html", plain},
      {"tag far past the window", std::string(600, ' ') + "<html>", plain},
      {"xml ends at the 512th byte", std::string(507, ' ') + "<?xml", xml},
      {"xml ends at the 513th byte", std::string(508, ' ') + "<?xml", plain},
      {"eot magic in a long body", std::string(34, '\0') + "LP" + std::string(2000, '\0'), eot},
  };
  for (const sniff_case& c : cases) EXPECT_EQ(sniff(c.input), c.expected) << c.name;
}

TEST(detect_content_type, bytes_past_512_never_change_the_result) {
  for (const sniff_case& c : signature_cases()) {
    // Padding to exactly 512 bytes puts the whole tail outside the window. Without it, a tail
    // after a short input would be inspected.
    const std::string window = (c.input + std::string(512, 'a')).substr(0, 512);
    // The expectation is taken from the padded window and not from c.expected, because the padding
    // puts new bytes after inputs that were meant to be cut short.
    const std::string_view expected = sniff(window);
    // These tails would matter if they were read: the NUL and the run of 0x01 are non-text bytes,
    // which would turn plain text into the fallback.
    for (const std::string& tail : {"\x00"s, "<html>"s, std::string(600, '\x01'), "ftypmp42"s})
      EXPECT_EQ(sniff(window + tail), expected) << c.name;
  }
}

TEST(detect_content_type, table_order_decides_between_matching_rows) {
  // The first four bytes serve two rows: they are the icon signature and also the big-endian box
  // size 256. Extending the data to 256 bytes makes the box fit, so the MP4 row would match as
  // well and only the order decides.
  std::string icon_and_mp4 = "\0\0\1\0ftypmp42"s;
  icon_and_mp4.resize(256, '\0');
  // In the cases with "LP", the leading signature and the zeros add up to 34 bytes (2 + 32 or 4 +
  // 30), which puts the magic at the offset where its row looks.
  const std::vector<sniff_case> cases = {
      {"bmp before eot", "BM" + std::string(32, '\0') + "LP", "image/bmp"},
      {"icon before mp4", icon_and_mp4, icon},
      {"eot before wasm", "\0asm"s + std::string(30, '\0') + "LP", eot},
      {"webm before eot", "\x1A\x45\xDF\xA3"s + std::string(30, '\0') + "LP", "video/webm"},
      {"html before text", "<b> bold"s, html},
  };
  for (const sniff_case& c : cases) EXPECT_EQ(sniff(c.input), c.expected) << c.name;
}

// The offset counts from the start of the returned string, not of the box. Appended after 16 bytes
// of size, type, major brand and minor version, brand_at(232, 236) puts the brand at 248, the last
// slot of a 252-byte box. Keep offset + 4 within length, or the string grows.
std::string brand_at(std::size_t offset, std::size_t length) {
  std::string s(length, '\0');
  s.replace(offset, 4, "mp42");
  return s;
}

TEST(detect_content_type, mp_4_box_rules) {
  // These four bytes fill offsets 12 to 15, which the brand search passes over, so brands that
  // follow them start at offset 16.
  const std::string minor = "\x00\x00\x00\x00"s;
  // The brand ending at byte 511 would need a 512-byte box, but its size bytes 00 00 02 00 are the
  // cursor signature, which comes first in the table; 508 is the largest box the MP4 row itself can decide.
  std::string last_slot = ftyp_box(508, "isom" + minor, 512);
  // Offsets 504 to 507 are the last slot inside the 508-byte box; the four bytes after it belong
  // to the data but not to the box.
  last_slot.replace(504, 4, "mp42");
  std::string cursor_sized = ftyp_box(512, "isom" + minor, 512);
  cursor_sized.replace(508, 4, "mp42");
  // A size of 516 is 00 00 02 04, so the cursor row does not take it. The box fits in the 600
  // bytes of input but not in the 512 that count, and the brand at 508 lies within the window, so
  // only the size can rule it out.
  std::string beyond_window = ftyp_box(516, "isom" + minor, 600);
  beyond_window.replace(508, 4, "mp42");
  // Most of the refused sizes keep "mp4" at offset 8, so the size alone makes them fail: it must
  // be a multiple of 4, at least 12 and no larger than the data. Refused boxes give the fallback
  // and not plain text because they contain NUL bytes.
  const std::vector<sniff_case> cases = {
      {"size 24, major brand", ftyp_box(24, "mp42" + minor + "mp42isom", 24), mp4},
      {"size 24, brand at offset 16", ftyp_box(24, "isom" + minor + "mp42isom", 24), mp4},
      {"size 24, brand at offset 20", ftyp_box(24, "isom" + minor + "isommp42", 24), mp4},
      {"size 16 leaves offset 16 out", ftyp_box(16, "isom" + minor + "mp42isom", 24), octet},
      {"offset 12 is never a brand", ftyp_box(16, "isommp42", 16), octet},
      {"size 12, the smallest match", ftyp_box(12, "mp41", 12), mp4},
      {"size 12 cut to 11 bytes", ftyp_box(12, "mp41", 12).substr(0, 11), octet},
      {"size 13 is no multiple of 4", ftyp_box(13, "mp41" + minor, 16), octet},
      {"size 14 is no multiple of 4", ftyp_box(14, "mp41" + minor, 16), octet},
      {"size 11 is no multiple of 4", ftyp_box(11, "mp41", 12), octet},
      {"size above the data", ftyp_box(20, "mp41" + minor, 16), octet},
      {"size 8", ftyp_box(8, "mp41", 12), octet},
      {"size 0", ftyp_box(0, "mp41", 12), octet},
      {"huge size", ftyp_box(0xFFFFFFFC, "mp41", 64), octet},
      {"fourth brand byte is free", ftyp_box(12, "mp4\xFF", 12), mp4},
      {"box type is case-exact", ftyp_box(12, "mp41", 12).replace(4, 4, "FTYP"), octet},
      {"box type must be ftyp", ftyp_box(12, "mp41", 12).replace(4, 4, "ftyx"), octet},
      {"brand in the last slot of a 252-byte box", ftyp_box(252, "isom" + minor + brand_at(232, 236), 252),
       mp4},
      {"brand in the last slot of a 508-byte box", last_slot, mp4},
      {"a 512-byte box reads as a cursor", cursor_sized, icon},
      {"box larger than the window", beyond_window, octet},
  };
  for (const sniff_case& c : cases) EXPECT_EQ(sniff(c.input), c.expected) << c.name;
}

TEST(detect_content_type, single_bytes_split_into_text_and_non_text) {
  int non_text = 0;
  for (int b = 0; b < 256; ++b) {
    const std::string_view expected = is_non_text_byte(b) ? octet : plain;
    // The bool adds 1 for each non-text byte.
    non_text += is_non_text_byte(b);
    EXPECT_EQ(sniff(std::string(1, static_cast<char>(b))), expected) << "byte " << b;
  }
  // The ranges hold 9 (00 to 08), 1 (0B), 13 (0E to 1A) and 4 (1C to 1F) bytes. The loop uses the
  // same helper for its expectation, so this count helps to catch a slip in the helper itself.
  EXPECT_EQ(non_text, 27);  // guards the test's own byte class
}

TEST(detect_content_type, text_row) {
  // One non-text byte anywhere in the window is enough to lose the text type. The encoding is not
  // validated, so a broken UTF-8 sequence passes, and ESC passes so that terminal output counts as
  // text.
  const std::vector<sniff_case> cases = {
      {"escape sequence", "\x1B[1mbold"s, plain},
      {"7F 80 FF", "\x7F\x80\xFF"s, plain},
      {"invalid utf-8 still counts as text", "\xC3\x28\xF0"s, plain},
      {"vertical tab", "\x0B"s, octet},
      {"non-text byte after text", "abc\x0B"s, octet},
      {"non-text byte after whitespace", "   \x1F"s, octet},
      {"whitespace only", "\t\n\x0C\r "s, plain},
  };
  for (const sniff_case& c : cases) EXPECT_EQ(sniff(c.input), c.expected) << c.name;
}

// The signature cases reach all 33 types: the 32 of the table's rows, then the fallback.
TEST(detect_content_type, signature_cases_reach_33_distinct_types) {
  std::set<std::string_view> reached;
  // The set collects what detection returned, not what the table expects. It compares by content,
  // so the icon and cursor rows add one entry together; the views can be kept because they do not
  // point into the freed input.
  for (const sniff_case& c : signature_cases()) reached.insert(sniff(c.input));
  EXPECT_EQ(reached.size(), 33u);
  EXPECT_EQ(reached.count(octet), 1u);
  EXPECT_EQ(reached.count(""), 0u);
}

// Every result is a view of static storage, one per type: results of the same text share their
// bytes, whichever signature gave them, and outlive the input (sniff() has freed it before they are
// read).
TEST(detect_content_type, each_type_is_one_view_of_static_storage) {
  std::map<std::string_view, const char*> view_of;
  for (const sniff_case& c : signature_cases()) {
    const std::string_view r = sniff(c.input);
    // emplace leaves an existing entry alone and returns it, so view_of keeps the address seen
    // first for each text. A type's first case compares equal to itself; the check bites from the
    // second on, as when the cursor row must return the address the icon row did.
    const auto entry = view_of.emplace(r, r.data()).first;
    // Both sides are const char*, so EXPECT_EQ compares addresses here, not text.
    EXPECT_EQ(entry->second, r.data()) << c.name << ": " << r;
  }
}

}  // namespace
