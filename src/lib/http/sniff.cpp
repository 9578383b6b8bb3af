/*
 * Finds a MIME type in two independent ways: from the leading bytes of some data, or from a file
 * extension looked up in a table. The byte path tries its checks in a fixed order and returns at
 * the first hit: HTML tags, XML and document prefixes, byte-order marks, exact signatures, masked
 * signatures, the MP4 box, and last a scan for binary bytes that decides between plain text and
 * octet-stream. The small matchers work on a view of the bytes and keep no state between calls.
 */
#include "lib/http/sniff.h"

#include <array>
#include <cstring>

namespace larimo::http {
namespace {

// Form feed counts as a blank but vertical tab (0x0B) does not: it stops the skipping, and
// HasBinaryByte treats it as binary.
bool IsWS(uint8_t b) { return b == '\t' || b == '\n' || b == 0x0c || b == '\r' || b == ' '; }
bool IsTT(uint8_t b) { return b == ' ' || b == '>'; }  // ends an HTML tag name

uint8_t Upper(uint8_t b) { return (b >= 'a' && b <= 'z') ? static_cast<uint8_t>(b - 32) : b; }

// Case-insensitive prefix, after leading blanks, followed by a tag-ending byte.
bool MatchHTML(Bytes data, std::string_view sig) {
  size_t i = 0;
  while (i < data.size() && IsWS(data[i])) ++i;
  // The extra 1 is room for the tag-ending byte read below. The subtraction cannot wrap, as i
  // stops at data.size(); data made only of blanks leaves 0 and fails here.
  if (data.size() - i < sig.size() + 1) return false;
  for (size_t k = 0; k < sig.size(); ++k) {
    // Only the data is folded, so a signature has to be written in upper case.
    if (Upper(data[i + k]) != static_cast<uint8_t>(sig[k])) return false;
  }
  // Keeps "<A" from matching "<abc>": the byte after the signature is 'b', neither a space nor
  // '>'.
  return IsTT(data[i + sig.size()]);
}

bool MatchPrefix(Bytes data, std::string_view sig, bool skip_ws = false) {
  size_t i = 0;
  if (skip_ws) {
    while (i < data.size() && IsWS(data[i])) ++i;
  }
  if (data.size() - i < sig.size()) return false;
  return std::memcmp(data.data() + i, sig.data(), sig.size()) == 0;
}

// Pattern with a mask: bytes compare after and-ing with the mask.
bool MatchMasked(Bytes data, std::string_view pat, std::string_view mask) {
  // Only the pattern's length is checked, so the mask must be at least as long as the pattern.
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    // Where the mask is 0x00 the pattern must be 0x00 too, since the and-ed byte is 0 whatever the
    // data holds: a 0x10 in the length field after "RIFF" becomes 0 and matches.
    if ((data[i] & static_cast<uint8_t>(mask[i])) != static_cast<uint8_t>(pat[i])) return false;
  }
  return true;
}

bool MatchMP4(Bytes data) {
  if (data.size() < 12) return false;
  // The box length is big-endian: 00 00 00 18 gives 24.
  uint32_t box = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) |
                 uint32_t(data[3]);
  // The box must lie wholly inside the data, which DetectContentType has cut to kSniffLen, so a
  // length above 512 fails. A length of 0 gets past this line, but then the loop below does not
  // run.
  if (box % 4 != 0 || data.size() < box) return false;
  if (std::memcmp(data.data() + 4, "ftyp", 4) != 0) return false;
  // A box of 24 gives the offsets 8, 16 and 20. The bound keeps each three-byte compare inside the
  // box, and so inside the data.
  for (uint32_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (std::memcmp(data.data() + st, "mp4", 3) == 0) return true;
  }
  return false;
}

bool HasBinaryByte(Bytes data) {
  for (uint8_t b : data) {
    // Tab, LF, FF, CR and ESC (0x1B) pass as text, and so do all bytes from 0x20 up, so UTF-8
    // sequences do not make data binary.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

using namespace std::string_view_literals;

}  // namespace

std::string DetectContentType(Bytes data) {
  if (data.size() > kSniffLen) data = data.first(kSniffLen);

  // Names that share a start need their own entries, because a tag-ending byte must follow the
  // match: "<B" does not cover "<BODY>" or "<BR>".
  static constexpr std::array kHTML = {"<!DOCTYPE HTML"sv,
                                       "<HTML"sv,
                                       "<HEAD"sv,
                                       "<SCRIPT"sv,
                                       "<IFRAME"sv,
                                       "<H1"sv,
                                       "<DIV"sv,
                                       "<FONT"sv,
                                       "<TABLE"sv,
                                       "<A"sv,
                                       "<STYLE"sv,
                                       "<TITLE"sv,
                                       "<B"sv,
                                       "<BODY"sv,
                                       "<BR"sv,
                                       "<P"sv,
                                       "<!--"sv};
  for (auto sig : kHTML) {
    if (MatchHTML(data, sig)) return "text/html; charset=utf-8";
  }
  if (MatchPrefix(data, "<?xml", true)) return "text/xml; charset=utf-8";
  if (MatchPrefix(data, "%PDF-")) return "application/pdf";
  if (MatchPrefix(data, "%!PS-Adobe-")) return "application/postscript";
  // The byte-order marks go before the binary scan, since ASCII characters in UTF-16 carry zero
  // bytes that would make the text octet-stream.
  if (MatchPrefix(data, "\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
  if (MatchPrefix(data, "\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
  if (MatchPrefix(data, "\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";

  struct Exact {
    std::string_view sig;
    const char* type;
  };
  // The sv suffix keeps the literal's full length. Built from a plain char pointer, a signature
  // starting with \x00 would be empty, and an empty signature matches any data.
  static constexpr Exact kExact[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"ID3"sv, "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  struct Masked {
    std::string_view pat;
    std::string_view mask;
    const char* type;
  };
  // The 'A' of "AIFF" and "AVI " is spelled \x41 because a hex escape takes every hex digit that
  // follows: "\x00A" would be read as the single byte 0x0A.
  static constexpr Masked kMasked[] = {
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
       "image/webp"},
      {"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "audio/aiff"},
      {"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "audio/wave"},
      // Embedded OpenType: "LP" at offset 34.
      {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
       "application/vnd.ms-fontobject"},
  };
  for (const auto& e : kExact) {
    if (MatchPrefix(data, e.sig)) return e.type;
  }
  for (const auto& m : kMasked) {
    if (MatchMasked(data, m.pat, m.mask)) return m.type;
  }
  if (MatchMP4(data)) return "video/mp4";
  // Has to stay last: signatures such as "GIF89a" are printable and would pass as text. Empty data
  // holds no binary byte, so it comes out as text/plain.
  if (!HasBinaryByte(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string TypeByExtension(std::string_view ext) {
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Entry {
    std::string_view ext;
    const char* type;
  };
  // Keys must be lower case and include the dot. The types can differ from the sniffed ones: ".gz"
  // gives application/gzip here, while the bytes give application/x-gzip.
  static constexpr Entry kTypes[] = {
      {".7z", "application/x-7z-compressed"},
      {".aac", "audio/aac"},
      {".apk", "application/vnd.android.package-archive"},
      {".avi", "video/x-msvideo"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".bz2", "application/x-bzip2"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".eot", "application/vnd.ms-fontobject"},
      {".flac", "audio/flac"},
      {".flv", "video/x-flv"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".heic", "image/heic"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m4a", "audio/mp4"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".mpeg", "video/mpeg"},
      {".mpg", "video/mpeg"},
      {".ogg", "audio/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".rar", "application/vnd.rar"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".wmv", "video/x-ms-wmv"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml; charset=utf-8"},
      {".xz", "application/x-xz"},
      {".zip", "application/zip"},
  };
  for (const auto& e : kTypes) {
    if (e.ext == lower) return e.type;
  }
  return "";
}

}  // namespace larimo::http
