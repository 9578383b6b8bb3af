#include "lib/http/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace larimo::http {
namespace {

// Hands out its bytes `step` at a time, so boundaries fall across reads.
class TrickleReader final : public Reader {
 public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(MutableBytes buf) override {
    if (pos_ >= data_.size()) return ErrEOF;
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

const std::string kBody =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"destination\"\r\n"
    "\r\n"
    "/PC-1A2B/private/in \r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"sub/a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line one\r\n--XyZnot a boundary\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\";\r\n filename=\"b \\\"q\\\".bin\"\r\n"
    "\r\n"
    "\r\n\r\n"
    "--XyZ--\r\n"
    "epilogue";

struct Got {
  std::string name, file, data;
  bool operator==(const Got&) const = default;
};

std::vector<Got> ReadAllParts(MultipartReader& mr, Error* end) {
  std::vector<Got> out;
  while (true) {
    auto p = mr.NextPart();
    if (!p) {
      *end = p.error();
      return out;
    }
    StringWriter w;
    if (auto n = Copy(w, **p); !n) {
      *end = n.error();
      return out;
    }
    out.push_back({(*p)->FormName(), (*p)->FileName(), w.out});
  }
}

TEST(Multipart, ReadsFieldsAndFilesAtAnyReadSize) {
  const std::vector<Got> want = {
      {"destination", "", "/PC-1A2B/private/in "},
      {"file", "sub/a.txt", "line one\r\n--XyZnot a boundary"},
      {"file", "b \"q\".bin", "\r\n"},
  };
  for (size_t step : {1, 2, 7, 64, 100000}) {
    SCOPED_TRACE(step);
    MultipartReader mr(std::make_shared<TrickleReader>(kBody, step), "XyZ");
    Error end;
    EXPECT_EQ(ReadAllParts(mr, &end), want);
    EXPECT_TRUE(Is(end, ErrEOF)) << end.message();
  }
}

TEST(Multipart, SkipsUnreadPartsAndFailsOnTruncation) {
  MultipartReader mr(std::make_shared<TrickleReader>(kBody, 5), "XyZ");
  auto first = mr.NextPart();
  ASSERT_TRUE(first.ok());
  auto second = mr.NextPart();  // the first is skipped unread
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->FileName(), "sub/a.txt");

  std::string cut = kBody.substr(0, kBody.find("line one") + 4);
  MultipartReader truncated(std::make_shared<TrickleReader>(cut, 3), "XyZ");
  Error end;
  ReadAllParts(truncated, &end);
  EXPECT_TRUE(Is(end, ErrUnexpectedEOF)) << end.message();

  MultipartReader empty(std::make_shared<TrickleReader>("", 3), "XyZ");
  auto p = empty.NextPart();
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(Is(p.error(), ErrUnexpectedEOF));
}

TEST(Multipart, BoundsPartHeaders) {
  std::string body =
      "--B\r\nX-Big: " + std::string(kMaxPartHeaderBytes, 'a') + "\r\n\r\nx\r\n--B--\r\n";
  MultipartReader mr(std::make_shared<TrickleReader>(body, 4096), "B");
  auto p = mr.NextPart();
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().message().find("too large"), std::string::npos) << p.error().message();

  // Blanks after a boundary text cannot grow the look-ahead without bound.
  std::string blanks = "--B\r\n\r\nx\r\n--B" + std::string(200000, ' ') + "z\r\n--B--\r\n";
  MultipartReader mr2(std::make_shared<TrickleReader>(blanks, 1000), "B");
  Error end;
  auto parts = ReadAllParts(mr2, &end);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data.size(), 1 + 5 + 200000 + 1);
}

TEST(Multipart, RequestContentType) {
  Request r;
  EXPECT_TRUE(Is(NewMultipartReader(r).error(), ErrNotMultipart));
  r.header.Set("Content-Type", "application/json");
  EXPECT_TRUE(Is(NewMultipartReader(r).error(), ErrNotMultipart));
  r.header.Set("Content-Type", "multipart/form-data");
  EXPECT_TRUE(Is(NewMultipartReader(r).error(), ErrMissingBoundary));
  r.header.Set("Content-Type", "Multipart/Form-Data; boundary=\"a b\"");
  EXPECT_TRUE(NewMultipartReader(r).ok());
  auto mt = ParseMediaType("attachment; filename*=UTF-8''%E4%B8%AD.txt; filename=\"x\"");
  ASSERT_TRUE(mt.ok());
  EXPECT_EQ(mt->second["filename"], "中.txt");
}

}  // namespace
}  // namespace larimo::http
