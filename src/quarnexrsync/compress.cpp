/*
 * Decides whether a file's content is already compressed, and wraps connections in snappy framing.
 * The decision tries the name's extension first and looks at the leading bytes only if that finds
 * nothing; both results are checked against one table. On the stream side, two adapters turn a
 * connection into the writer and reader that the framing code expects, and a wrapper stream holds
 * them together with the framing state.
 */
#include "quarnexrsync/compress.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "quarnexrsync/messages.h"
#include "utils/snappy_frame.h"

namespace larimo::quarnexrsync {
namespace {

// An extension that the detector can return but this list lacks, such as png or tar, counts as not
// compressed.
constexpr std::string_view kCompressedExtensions =
    "epub,zip,rar,gz,bz2,7z,xz,pdf,exe,swf,rtf,eot,ps,sqlite,nes,crx,cab,deb,ar,z,lz,rpm,elf,"
    "iso,mid,mp3,m4a,ogg,flac,wav,amr,mp4,m4v,webm,mov,avi,wmv,mpg,flv,jpg,jpeg,gif,webp,cr2,"
    "tif,bmp,jxr,psd,ico,woff,woff2,ttf,otf";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

const std::set<std::string, std::less<>>& Table() {
  static const std::set<std::string, std::less<>> table = [] {
    std::set<std::string, std::less<>> t;
    std::string_view rest = kCompressedExtensions;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      t.emplace(Trim(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return t;
  }();
  return table;
}

// A buffer too short for the signature is a mismatch, not an error: CD001 at offset 32769 needs
// 32774 bytes.
bool At(Bytes b, size_t off, std::string_view magic) {
  return b.size() >= off + magic.size() &&
         std::memcmp(b.data() + off, magic.data(), magic.size()) == 0;
}

// Signatures by leading bytes, the most specific first.
struct Magic {
  size_t offset;
  std::string_view bytes;
  std::string_view ext;
};
// The first match wins, so cr2 stands before tif and deb before ar, whose bytes they begin with.
// Signatures that contain a zero byte give their length, since a plain literal would end at that
// byte.
const Magic kMagics[] = {
    {0, "PK\x03\x04", "zip"},
    {0, "Rar!\x1a\x07", "rar"},
    {0, "\x1f\x8b\x08", "gz"},
    {0, "BZh", "bz2"},
    {0, "7z\xbc\xaf\x27\x1c", "7z"},
    {0,
     std::string_view("\xfd"
                      "7zXZ\x00",
                      6),
     "xz"},
    {0, "%PDF", "pdf"},
    {0,
     "\x7f"
     "ELF",
     "elf"},
    {0, "MZ", "exe"},
    {0, "CWS", "swf"},
    {0, "FWS", "swf"},
    {0, "{\\rtf", "rtf"},
    {0, "%!", "ps"},
    {0, std::string_view("SQLite format 3\x00", 16), "sqlite"},
    {0, "NES\x1a", "nes"},
    {0, "Cr24", "crx"},
    {0, "MSCF", "cab"},
    {0, "!<arch>\ndebian", "deb"},
    {0, "!<arch>", "ar"},
    {0, "\x1f\xa0", "z"},
    {0, "\x1f\x9d", "z"},
    {0, "LZIP", "lz"},
    {0, "\xed\xab\xee\xdb", "rpm"},
    {0, "MThd", "mid"},
    {0, "ID3", "mp3"},
    {0, "OggS", "ogg"},
    {0, "fLaC", "flac"},
    {0, "#!AMR", "amr"},
    {0, "\x1a\x45\xdf\xa3", "webm"},
    {0, std::string_view("\x30\x26\xb2\x75\x8e\x66\xcf\x11", 8), "wmv"},
    {0, std::string_view("\x00\x00\x01\xba", 4), "mpg"},
    {0, std::string_view("\x00\x00\x01\xb3", 4), "mpg"},
    {0, "FLV\x01", "flv"},
    {0, "\xff\xd8\xff", "jpg"},
    {0, "GIF87a", "gif"},
    {0, "GIF89a", "gif"},
    {0, "\x89PNG\r\n\x1a\n", "png"},
    {0,
     std::string_view("II*\x00\x10\x00\x00\x00"
                      "CR",
                      10),
     "cr2"},
    {0, std::string_view("II*\x00", 4), "tif"},
    {0, std::string_view("MM\x00*", 4), "tif"},
    {0, "BM", "bmp"},
    {0, "II\xbc", "jxr"},
    {0, "8BPS", "psd"},
    {0, std::string_view("\x00\x00\x01\x00", 4), "ico"},
    {0, "wOFF", "woff"},
    {0, "wOF2", "woff2"},
    {0, std::string_view("\x00\x01\x00\x00\x00", 5), "ttf"},
    {0, "OTTO", "otf"},
    {34, "LP", "eot"},
    {257, "ustar", "tar"},
    {32769, "CD001", "iso"},
};

}  // namespace

std::string_view DetectExtension(Bytes b) {
  // Containers whose kind sits behind a common head.
  if (At(b, 0, "RIFF") && b.size() >= 12) {
    if (At(b, 8, "WAVE")) return "wav";
    if (At(b, 8, "AVI ")) return "avi";
    if (At(b, 8, "WEBP")) return "webp";
  }
  if (At(b, 4, "ftyp") && b.size() >= 12) {
    if (At(b, 8, "M4A")) return "m4a";
    if (At(b, 8, "M4V")) return "m4v";
    if (At(b, 8, "qt  ")) return "mov";
    return "mp4";
  }
  // An epub is a zip, so this test must come before the table's PK entry. A zip's local header has
  // 30 fixed bytes; the first entry's name and content follow.
  if (At(b, 0, "PK\x03\x04") && At(b, 30, "mimetypeapplication/epub+zip")) return "epub";
  // An MPEG audio frame starts with eleven set bits: 0xff and the top three of the next byte. 0xfb
  // & 0xe0 is 0xe0 and passes; the 0xd8 of a JPEG gives 0xc0 and goes on to the table.
  if (b.size() >= 2 && b[0] == 0xff && (b[1] & 0xe0) == 0xe0 && !At(b, 0, "\xff\xd8")) return "mp3";
  for (const Magic& m : kMagics) {
    if (At(b, m.offset, m.bytes)) return m.ext;
  }
  return {};
}

bool IsCompressFile(std::string_view name, Bytes leading) {
  // Directories are cut off first, so that the dot in a.zip/readme is not taken for an extension.
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    // Only a hit settles it: an unknown extension falls through to the content check.
    // Backup.TAR.GZ gives gz and is found.
    if (Table().count(AsciiLower(Trim(name.substr(dot + 1))))) return true;
  }
  if (leading.size() < kSniffBytes) return false;
  const std::string_view ext = DetectExtension(leading);
  return !ext.empty() && Table().count(AsciiLower(ext)) > 0;
}

namespace {

// Adapters so the framing writer and reader see the wrapped stream.
class ConnWriter final : public Writer {
 public:
  explicit ConnWriter(net::Conn& c) : c_(c) {}
  using Writer::Write;
  Status Write(Bytes data) override { return c_.Write(data); }

 private:
  net::Conn& c_;
};

// Reads ahead: the framing asks for a chunk's header and its body separately, and one read
// of the stream may hold several chunks. Nothing but compressed chunks follows on a stream
// once it is compressed, so no byte read ahead belongs to anyone else.
class ConnReader final : public Reader {
 public:
  explicit ConnReader(net::Conn& c) : c_(c) {}
  Result<size_t> Read(MutableBytes buf) override {
    if (buf.empty()) return size_t{0};
    if (at_ == have_) {
      // Large reads bypass the buffer, which works only because it is empty here; with bytes left
      // over, data would be delivered out of order.
      if (buf.size() >= kReadAhead) return c_.Read(buf);
      if (ahead_.empty()) ahead_.resize(kReadAhead);
      LARIMO_ASSIGN_OR_RETURN(size_t n, c_.Read(MutableBytes(ahead_.data(), ahead_.size())));
      at_ = 0;
      have_ = n;
    }
    // May return less than asked: with 6 bytes left, a request for 100 gets 6 and does not wait
    // for more.
    const size_t n = std::min(buf.size(), have_ - at_);
    std::memcpy(buf.data(), ahead_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  static constexpr size_t kReadAhead = 64 * 1024;
  net::Conn& c_;
  std::vector<uint8_t> ahead_;
  size_t at_ = 0;
  size_t have_ = 0;
};

class CompStream final : public net::WrappedConn {
 public:
  // The adapters bind to inner_, as the parameter has been moved from by then. They are declared
  // before the framing members because those are constructed from them.
  explicit CompStream(net::ConnPtr inner)
      : WrappedConn(std::move(inner)), out_(*inner_), in_(*inner_), writer_(out_), reader_(in_) {}
  using Writer::Write;
  Result<size_t> Read(MutableBytes buf) override { return reader_.Read(buf); }
  Status Write(Bytes data) override {
    LARIMO_RETURN_IF_ERROR(writer_.Write(data));
    return writer_.Close();
  }
  Status WritePieces(Bytes data, size_t piece) { return writer_.WritePieces(data, piece); }

 private:
  ConnWriter out_;
  ConnReader in_;
  utils::SnappyFrameWriter writer_;
  utils::SnappyFrameReader reader_;
};

}  // namespace

net::ConnPtr NewCompStream(net::ConnPtr inner) {
  return std::make_shared<CompStream>(std::move(inner));
}

Status WritePieces(net::Conn& c, Bytes data, size_t piece) {
  // Piece boundaries matter only to the framing, so on any other connection the piece size is
  // ignored.
  if (auto* comp = dynamic_cast<CompStream*>(&c)) return comp->WritePieces(data, piece);
  return WriteFull(c, data);
}

}  // namespace larimo::quarnexrsync
