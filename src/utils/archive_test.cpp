/*
 * Packs and unpacks real files in fresh temporary folders, then checks the snappy framing by
 * itself in memory. Archives that must be refused are written with libarchive directly, entry by
 * entry, because they need names and links that a normal source tree does not give. The framing
 * tests compare the production writer with a slower or simpler reference and read the result back
 * with the matching reader.
 */
#include "utils/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"
#include "utils/snappy_frame.h"

namespace larimo::utils {
namespace {

using testutil::TempDir;
namespace stdfs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A source tree with a nested folder, an empty folder, an inner link and a big
// compressible file (several snappy chunks).
void MakeTree(const TempDir& t) {
  t.Write("src/a.txt", "alpha");
  t.Write("src/sub/b.jpg", std::string(1000, 'b'));
  // These 200003 bytes need at least four chunks, as the framing allows 65536 uncompressed bytes
  // in each. The different ending shows a lost or misplaced tail.
  t.Write("src/sub/deep/c.txt", std::string(200000, 'c') + "end");
  t.Mkdir("src/empty");
  ::symlink("a.txt", (t / "src/link").c_str());
  t.Write("single.txt", "one file");
}

TEST(Archive, RoundTripEveryAcceptedName) {
  for (std::string name : {"x.zip", "x.tar", "x.tar.gz", "x.tgz", "x.tbz2", "x.tar.bz2", "x.txz",
                           "x.tar.xz", "x.tlz4", "x.tar.lz4", "x.tar.sz"}) {
    SCOPED_TRACE(name);
    TempDir t;
    MakeTree(t);
    // The folder "out" does not exist yet, so each round also relies on Archive making the parent.
    std::string archive = t / ("out/" + name);
    Status made = Archive({t / "src", t / "single.txt"}, archive);
    ASSERT_TRUE(made.ok()) << made.error().message();
    Status st = Unarchive(archive, t / "dest");
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(ReadText(t / "dest/src/a.txt"), "alpha");
    EXPECT_EQ(ReadText(t / "dest/src/sub/b.jpg"), std::string(1000, 'b'));
    EXPECT_EQ(ReadText(t / "dest/src/sub/deep/c.txt"), std::string(200000, 'c') + "end");
    EXPECT_EQ(ReadText(t / "dest/single.txt"), "one file");
    EXPECT_TRUE(stdfs::is_directory(t / "dest/src/empty"));
    // is_symlink looks at the link itself, so a copy of a.txt under that name would fail here.
    EXPECT_TRUE(stdfs::is_symlink(t / "dest/src/link"));
    // Nothing is overwritten: a second extraction stops at the first existing file.
    Status again = Unarchive(archive, t / "dest");
    ASSERT_FALSE(again.ok());
    // Only the fixed part is compared, so the test does not depend on which existing file is met
    // first.
    EXPECT_NE(again.error().message().find("file already exists: "), std::string::npos);
  }
}

TEST(Archive, NamesThatAreRefused) {
  TempDir t;
  t.Write("a.txt", "a");
  struct Case {
    std::string name;
    std::string error;
  };
  // The first three names fail on their extension. The last three pass that check, "a.ZIP" because
  // it is lower-cased for it, and fail afterwards because no format matches the name as written.
  const Case kCases[] = {
      {"a.rar", ErrFileFormat.message()},
      {"a.7z", ErrFileFormat.message()},
      {"noext", ErrFileFormat.message()},
      {"a.gz", "format unrecognized by filename: "},
      {"a.ZIP", "format unrecognized by filename: "},
      {"a.sz", "format unrecognized by filename: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Status st = Archive({t / "a.txt"}, t / c.name);
    ASSERT_FALSE(st.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the message open.
    EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    EXPECT_FALSE(stdfs::exists(t / c.name));
  }
  // No such archive exists here, yet the answer is ErrFileFormat: the extension is judged before a
  // missing file is reported.
  EXPECT_TRUE(Is(Unarchive(t / "a.ZIP", t / "d").error(), ErrFileFormat));
  // An existing archive is never replaced.
  t.Write("keep.zip", "old");
  Status st = Archive({t / "a.txt"}, t / "keep.zip");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "file already exists: " + (t / "keep.zip"));
  EXPECT_EQ(ReadText(t / "keep.zip"), "old");
}

TEST(Archive, FolderArchivedIntoItselfSkipsTheArchive) {
  TempDir t;
  t.Write("src/a.txt", "a");
  // The archive lies inside the folder being packed, so the walk can meet the very file that is
  // being written.
  ASSERT_TRUE(Archive({t / "src"}, t / "src/self.tar").ok());
  ASSERT_TRUE(Unarchive(t / "src/self.tar", t / "d").ok());
  EXPECT_TRUE(stdfs::exists(t / "d/src/a.txt"));
  EXPECT_FALSE(stdfs::exists(t / "d/src/self.tar"));
}

// One hostile entry of a hand-made archive.
struct Entry {
  // The cases fill these fields by position, so their order matters: {"h", AE_IFREG, "", "", "f"}
  // is a hard link to "f" without data or symlink target.
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;
  std::string link;      // symlink target
  std::string hardlink;  // hard link target
};

// Returns void because ASSERT_EQ leaves the function with a plain return. A failure here does not
// end the calling test by itself.
void WriteTar(const std::string& path, const std::vector<Entry>& entries, bool zip = false) {
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, 0644);
    // Link targets are set only when given, since a target that is set turns the entry into a link
    // for libarchive.
    if (!e.link.empty()) archive_entry_set_symlink(ae, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(ae, e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(ae, makedev(1, 3));
    // The size goes into the header, so it must be known before archive_write_header; libarchive
    // takes no more data for the entry than this.
    archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, ae);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive, so the file is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
}

TEST(Unarchive, HostileArchivesTouchNothingOutside) {
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    bool zip = false;
  };
  // The last link case stays inside the destination and is still refused, because writing through
  // any link is. The backslash case is refused too, although a backslash is an ordinary character
  // in a Linux file name.
  const std::vector<Case> kCases = {
      {"dot-dot", {{"../x", AE_IFREG, "evil"}}},
      {"dot-dot inside", {{"a/../../x", AE_IFREG, "evil"}}},
      {"backslash dot-dot", {{"..\\x", AE_IFREG, "evil"}}},
      {"absolute", {{"/abs", AE_IFREG, "evil"}}},
      {"zip dot-dot", {{"../x", AE_IFREG, "evil"}}, true},
      {"link out then file through it",
       {{"l", AE_IFLNK, "", "../outside"}, {"l/x", AE_IFREG, "evil"}}},
      {"absolute link", {{"l", AE_IFLNK, "", "/tmp"}}},
      {"inner link then file through it",
       {{"d", AE_IFDIR}, {"l", AE_IFLNK, "", "d"}, {"l/x", AE_IFREG, "evil"}}},
      {"hard link out", {{"h", AE_IFREG, "", "", "../outside/victim"}}},
      {"hard link absolute", {{"h", AE_IFREG, "", "", "/etc/passwd"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    t.Write("outside/victim", "safe");
    // The destination lies two levels below the temporary folder, so an entry that climbs out
    // still lands where the checks below can see it.
    t.Mkdir("box/dest");
    std::string archive = t / (c.zip ? "h.zip" : "h.tar");
    WriteTar(archive, c.entries, c.zip);
    Status st = Unarchive(archive, t / "box/dest");
    // Each case must report an error; quietly skipping the entry would not pass.
    EXPECT_FALSE(st.ok());
    // Both "../x" and "a/../../x" would end up here when joined to box/dest.
    EXPECT_FALSE(stdfs::exists(t / "box/x"));
    EXPECT_FALSE(stdfs::exists(t / "x"));
    EXPECT_FALSE(stdfs::exists(t / "outside/x"));
    // This is where "l/x" would land if the inner link to "d" were followed.
    EXPECT_FALSE(stdfs::exists(t / "box/dest/d/x"));
    EXPECT_FALSE(stdfs::exists("/abs"));
    EXPECT_EQ(ReadText(t / "outside/victim"), "safe");
  }
}

TEST(Unarchive, InnerLinksAndHardLinksAndDevicesInside) {
  TempDir t;
  // "f" comes before "h" because a hard link may only name an entry that is already extracted.
  WriteTar(t / "ok.tar", {{"f", AE_IFREG, "data"},
                          {"h", AE_IFREG, "", "", "f"},
                          {"sub/l", AE_IFLNK, "", "../f"},
                          {"null", AE_IFCHR},
                          {"fifo", AE_IFIFO}});
  // Skipping the device and the pipe is no error, so the whole extraction still succeeds.
  ASSERT_TRUE(Unarchive(t / "ok.tar", t / "d").ok());
  EXPECT_EQ(ReadText(t / "d/h"), "data");
  // The target text is kept unchanged. Seen from d/sub, "../f" leads to d/f, which is still inside
  // the destination.
  EXPECT_EQ(stdfs::read_symlink(t / "d/sub/l"), "../f");
  EXPECT_FALSE(stdfs::exists(t / "d/null"));
  EXPECT_FALSE(stdfs::exists(t / "d/fifo"));
}

// The checksum of the framing against a bit-by-bit reference, over lengths and offsets that
// leave every kind of head and tail around the eight-byte steps.
TEST(SnappyFrame, ChecksumMatchesTheBitwiseDefinition) {
  auto reference = [](std::string_view data) {
    uint32_t c = 0xffffffffu;
    for (unsigned char b : data) {
      c ^= b;
      // The polynomial is in reflected form, so bits leave at the low end and the register shifts
      // right.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    }
    return c ^ 0xffffffffu;
  };
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  // With no bytes the start value meets the final inversion unchanged: 0xffffffff ^ 0xffffffff is
  // 0.
  EXPECT_EQ(Crc32c(""), 0u);
  // The 64 spare bytes keep the longest part inside: offset 7 plus length 4096 ends at 4103. Past
  // the end, substr would silently shorten the part.
  std::string data(4096 + 64, '\0');
  // A fixed start makes each run use the same bytes. It must not be zero, because shifts and xors
  // would then stay at zero.
  uint64_t x = 88172645463325252ull;
  for (char& ch : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x);
  }
  for (size_t offset : {0, 1, 3, 7}) {
    for (size_t len : {1, 7, 8, 9, 15, 16, 17, 63, 64, 1000, 4096}) {
      const std::string_view part = std::string_view(data).substr(offset, len);
      EXPECT_EQ(Crc32c(part), reference(part)) << "offset " << offset << ", length " << len;
    }
  }
}

// Keeps what it is given and counts the writes it was given it in.
class CountingWriter final : public Writer {
 public:
  using Writer::Write;
  Status Write(Bytes data) override {
    // Empty writes count as well, so a needless one shows up in the totals.
    ++writes;
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Ok();
  }
  std::string out;
  int writes = 0;
};

std::string RandomBytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  // Setting the lowest bit keeps the state from being zero, which would give only zero bytes.
  // Seeds 4 and 5 therefore yield the same text.
  uint64_t x = seed | 1;
  for (char& ch : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x);
  }
  return s;
}

// WritePieces against Write and Close per piece: the same bytes, in one write to the writer
// beneath whenever there is anything to write (the stream identifier included), with and
// without bytes left pending by an earlier Write, and on a writer used before or not.
TEST(SnappyFrame, WritePiecesFramesAsWriteAndClosePerPiece) {
  for (size_t piece : {size_t{12288}, kSnappyChunk}) {
    // The sizes sit around the piece boundary. For 12288 the last one is 36869 bytes: three full
    // pieces and one of 5 bytes.
    for (size_t size : {size_t{0}, size_t{1}, piece - 1, piece, piece + 1, 3 * piece + 5}) {
      for (bool compressible : {true, false}) {
        std::string text = compressible ? std::string(size, 'q') : RandomBytes(size, size + piece);
        if (compressible) {
          // The letters at 0, 7 and 14 are "a", "c" and "e": the text still compresses well, but
          // swapped pieces do not look alike.
          for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 5);
        }
        // 0: a fresh writer; 1: one written and closed before; 2: bytes pending.
        for (int before = 0; before < 3; ++before) {
          SCOPED_TRACE(::testing::Message()
                       << "piece " << piece << ", size " << size
                       << (compressible ? ", text" : ", random") << ", before " << before);
          // These 781 bytes are less than a chunk, so without a Close they stay pending in the
          // writer.
          const std::string head = before == 0 ? "" : RandomBytes(777, 5) + "tail";
          StringWriter want;
          SnappyFrameWriter ref(want);
          CountingWriter got;
          SnappyFrameWriter sw(got);
          if (before > 0) {
            ASSERT_TRUE(ref.Write(AsBytes(head)).ok());
            ASSERT_TRUE(sw.Write(AsBytes(head)).ok());
            if (before == 1) {
              ASSERT_TRUE(ref.Close().ok());
              ASSERT_TRUE(sw.Close().ok());
            }
          }
          // Ends whatever is pending as a chunk of its own before the first piece, as WritePieces
          // has to do. On a fresh writer it puts out the stream identifier, even when no text
          // follows.
          ASSERT_TRUE(ref.Close().ok());
          for (size_t off = 0; off < text.size(); off += piece) {
            ASSERT_TRUE(
                ref.Write(AsBytes(text).subspan(off, std::min(piece, text.size() - off))).ok());
            // Close ends the current chunk, not the use of the writer; the next piece is written
            // after it.
            ASSERT_TRUE(ref.Close().ok());
          }
          // Taken after the preparation, so the differences below belong to WritePieces alone.
          const size_t earlierBytes = got.out.size();
          const int earlierWrites = got.writes;
          ASSERT_TRUE(sw.WritePieces(AsBytes(text), piece).ok());
          EXPECT_EQ(got.out, want.out);
          const bool anything = got.out.size() > earlierBytes;
          // Only a writer that was closed before and gets no text has nothing to write. A fresh
          // one still owes the identifier, and pending bytes must go out.
          EXPECT_EQ(anything, before != 1 || size > 0);
          EXPECT_EQ(got.writes - earlierWrites, anything ? 1 : 0);
          // Nothing is left pending: a Close adds nothing.
          ASSERT_TRUE(sw.Close().ok());
          EXPECT_EQ(got.out, want.out);
          BytesReader r(AsBytes(got.out));
          SnappyFrameReader sr(r);
          auto all = ReadAll(sr, 1 << 20);
          ASSERT_TRUE(all.ok());
          EXPECT_EQ(*all, head + text);
        }
      }
    }
  }
}

TEST(SnappyFrame, WritePiecesRefusesPieceSizesNoChunkCanHold) {
  // These are the two nearest values outside the accepted range from 1 to kSnappyChunk.
  for (size_t piece : {size_t{0}, kSnappyChunk + 1}) {
    CountingWriter got;
    SnappyFrameWriter sw(got);
    ASSERT_TRUE(sw.Write(AsBytes(std::string_view("pending"))).ok());
    EXPECT_FALSE(sw.WritePieces(AsBytes(std::string(100, 'x')), piece).ok()) << piece;
    EXPECT_EQ(got.writes, 0) << piece;
    // The refused call dropped nothing that was pending.
    ASSERT_TRUE(sw.Close().ok());
    BytesReader r(AsBytes(got.out));
    SnappyFrameReader sr(r);
    auto all = ReadAll(sr, 1 << 20);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, "pending");
  }
}

TEST(SnappyFrame, RejectsCorruptStreams) {
  StringWriter w;
  SnappyFrameWriter sw(w);
  ASSERT_TRUE(sw.Write(AsBytes(std::string(100000, 'z'))).ok());
  ASSERT_TRUE(sw.Close().ok());
  const std::string& out = w.out;
  {
    BytesReader r(AsBytes(out));
    SnappyFrameReader sr(r);
    auto all = ReadAll(sr, 1 << 20);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, std::string(100000, 'z'));
  }
  std::string bad = out;
  // The stream identifier takes 10 bytes and the chunk header 4, so index 14 is the first checksum
  // byte. Xor with a nonzero value is sure to change it.
  bad[14] ^= 0x55;  // inside the first checksum
  BytesReader r(AsBytes(bad));
  SnappyFrameReader sr(r);
  EXPECT_FALSE(ReadAll(sr, 1 << 20).ok());
  // The explicit lengths keep the zero bytes, at which a plain literal would end. The second part
  // is a chunk header that announces 0xffffff bytes, 16777215, with no body behind it.
  std::string huge = std::string("\xff\x06\x00\x00sNaPpY", 10) + std::string("\x00\xff\xff\xff", 4);
  BytesReader r2(AsBytes(huge));
  SnappyFrameReader sr2(r2);
  EXPECT_FALSE(ReadAll(sr2, 1 << 20).ok());
}

}  // namespace
}  // namespace larimo::utils
