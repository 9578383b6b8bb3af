/*
 * Turns the records of an exchange into JSON text and back, and moves that text over a connection
 * inside length-prefixed frames. A sender calls Encode on a record and hands the text to WriteMsg
 * with a working buffer; the other side passes what ReadMsg returns to the matching Decode.
 * Encoding and decoding rely on the same defaults, so a field left out on one side comes back
 * unchanged on the other. Working buffers come from one process-wide list guarded by a mutex. The
 * finish mark travels as bare bytes, without a frame.
 */
#include "quarnexrsync/messages.h"

#include <cstring>
#include <mutex>

#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "quarnexrsync/rsync.h"
#include "utils/real_path.h"

namespace larimo::quarnexrsync {
namespace {

// Idle buffers the engine keeps; more returns are dropped.
constexpr size_t kMaxIdleBuffers = 64;

// Guards Pool(); the list is touched only while this lock is held.
std::mutex& PoolMu() {
  static std::mutex mu;
  return mu;
}
// Last in, first out: buffers are taken from and returned to the back.
std::vector<std::vector<uint8_t>>& Pool() {
  static std::vector<std::vector<uint8_t>> pool;
  return pool;
}

void Text(json::Writer& w, std::string_view k, const std::string& v) {
  if (!v.empty()) w.Member(k, v);
}
// Zero is the only value skipped; a negative number is still written.
void Int(json::Writer& w, std::string_view k, int64_t v) {
  if (v != 0) w.MemberInt(k, v);
}
void Flag(json::Writer& w, std::string_view k, bool v) {
  if (v) w.MemberBool(k, true);
}

// The parsed value goes into the caller's `v`, which is declared before the reader and so outlives
// it. Valid JSON of another kind, such as `[1]`, is an error here.
Result<json::ObjectReader> Object(std::string_view text, json::Value* v) {
  LARIMO_ASSIGN_OR_RETURN(*v, json::Parse(text));
  if (v->kind != json::Value::kObject) return NewError("json: want an object");
  return json::ObjectReader::From(*v);
}

// Reads through a 64-bit value so that an oversized number is refused rather than wrapped:
// 4294967296 would otherwise become 0. `*out` is not touched on an error.
Status Uint32(const json::ObjectReader& o, std::string_view key, uint32_t* out) {
  uint64_t v = 0;
  LARIMO_RETURN_IF_ERROR(o.Uint64(key, &v));
  if (v > 0xFFFFFFFFu) return Errorf("json: cannot read \"{}\": out of range", key);
  *out = static_cast<uint32_t>(v);
  return Ok();
}

}  // namespace

// The order of the calls is the order of the keys in the text, and the tests compare that text
// literally.
std::string RsyncReq::Encode() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  Text(w, "Version", Version);
  Text(w, "Command", Command);
  Text(w, "Dest", Dest);
  Text(w, "FastSourceHash", FastSourceHash);
  Text(w, "SourceHash", SourceHash);
  Int(w, "AcceptSize", AcceptSize);
  Int(w, "AcceptMinSize", AcceptMinSize);
  Int(w, "SourceFileSize", SourceFileSize);
  Flag(w, "IsFile", IsFile);
  Int(w, "FileMode", FileMode);
  Int(w, "Mtime", Mtime);
  Flag(w, "Compress", Compress);
  Text(w, "CopySubAction", CopySubAction);
  Int(w, "SigOffset", SigOffset);
  // Presence decides here, not content: a JobInfo that is set but holds nothing still gets its
  // key.
  if (JobInfo) {
    w.Key("JobInfo");
    JobInfo->WriteJSON(w);
  }
  w.EndObject();
  return out;
}

// Fields are looked up by key, so their order in the text does not matter. The first field that
// cannot be read ends decoding, and no partly filled record is returned.
Result<RsyncReq> RsyncReq::Decode(std::string_view text) {
  json::Value v;
  LARIMO_ASSIGN_OR_RETURN(json::ObjectReader o, Object(text, &v));
  RsyncReq r;
  LARIMO_RETURN_IF_ERROR(o.Text("Version", &r.Version));
  LARIMO_RETURN_IF_ERROR(o.Text("Command", &r.Command));
  LARIMO_RETURN_IF_ERROR(o.Text("Dest", &r.Dest));
  LARIMO_RETURN_IF_ERROR(o.Text("FastSourceHash", &r.FastSourceHash));
  LARIMO_RETURN_IF_ERROR(o.Text("SourceHash", &r.SourceHash));
  LARIMO_RETURN_IF_ERROR(o.Int64("AcceptSize", &r.AcceptSize));
  LARIMO_RETURN_IF_ERROR(o.Int64("AcceptMinSize", &r.AcceptMinSize));
  LARIMO_RETURN_IF_ERROR(o.Int64("SourceFileSize", &r.SourceFileSize));
  LARIMO_RETURN_IF_ERROR(o.Bool("IsFile", &r.IsFile));
  LARIMO_RETURN_IF_ERROR(Uint32(o, "FileMode", &r.FileMode));
  LARIMO_RETURN_IF_ERROR(o.Int64("Mtime", &r.Mtime));
  LARIMO_RETURN_IF_ERROR(o.Bool("Compress", &r.Compress));
  LARIMO_RETURN_IF_ERROR(o.Text("CopySubAction", &r.CopySubAction));
  LARIMO_RETURN_IF_ERROR(o.Int64("SigOffset", &r.SigOffset));
  // Without the key the optional stays unset, which keeps "no job" distinct from an empty job.
  if (const json::Value* j = o.Find("JobInfo")) {
    message::JobInfo info;
    LARIMO_RETURN_IF_ERROR(info.ReadJSON(*j));
    r.JobInfo = std::move(info);
  }
  return r;
}

std::string RsyncResp::Encode() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  Text(w, "Version", Version);
  Text(w, "Command", Command);
  Int(w, "DestFileSize", DestFileSize);
  Int(w, "OpOffset", OpOffset);
  Text(w, "Err", Err);
  Text(w, "DestHash", DestHash);
  Text(w, "FastDestHash", FastDestHash);
  w.EndObject();
  return out;
}

Result<RsyncResp> RsyncResp::Decode(std::string_view text) {
  json::Value v;
  LARIMO_ASSIGN_OR_RETURN(json::ObjectReader o, Object(text, &v));
  RsyncResp r;
  LARIMO_RETURN_IF_ERROR(o.Text("Version", &r.Version));
  LARIMO_RETURN_IF_ERROR(o.Text("Command", &r.Command));
  LARIMO_RETURN_IF_ERROR(o.Int64("DestFileSize", &r.DestFileSize));
  LARIMO_RETURN_IF_ERROR(o.Int64("OpOffset", &r.OpOffset));
  LARIMO_RETURN_IF_ERROR(o.Text("Err", &r.Err));
  LARIMO_RETURN_IF_ERROR(o.Text("DestHash", &r.DestHash));
  LARIMO_RETURN_IF_ERROR(o.Text("FastDestHash", &r.FastDestHash));
  return r;
}

// Calls Member directly instead of going through Text, which would drop the empty strings.
std::string RsyncHeader::Encode() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Member("Magic", Magic);
  w.Member("Dest", Dest);
  w.Member("FastDestHash", FastDestHash);
  w.Member("FastSourceHash", FastSourceHash);
  w.EndObject();
  return out;
}

Result<RsyncHeader> RsyncHeader::Decode(std::string_view text) {
  json::Value v;
  LARIMO_ASSIGN_OR_RETURN(json::ObjectReader o, Object(text, &v));
  RsyncHeader h;
  LARIMO_RETURN_IF_ERROR(o.Text("Magic", &h.Magic));
  LARIMO_RETURN_IF_ERROR(o.Text("Dest", &h.Dest));
  LARIMO_RETURN_IF_ERROR(o.Text("FastDestHash", &h.FastDestHash));
  LARIMO_RETURN_IF_ERROR(o.Text("FastSourceHash", &h.FastSourceHash));
  return h;
}

// Takes an idle buffer if there is one. Its old bytes are not cleared, so a user may rely only on
// what it has written itself.
PooledBuffer::PooledBuffer() {
  {
    std::lock_guard<std::mutex> lock(PoolMu());
    if (!Pool().empty()) {
      buf_ = std::move(Pool().back());
      Pool().pop_back();
    }
  }
  // Outside the lock, because a fresh buffer is allocated and zero-filled here. A reused one
  // already has this size and is left as it is.
  buf_.resize(kBufferSize);
}

PooledBuffer::~PooledBuffer() {
  std::lock_guard<std::mutex> lock(PoolMu());
  // When the list is full, `buf_` is not moved and its memory is freed with the object.
  if (Pool().size() < kMaxIdleBuffers) Pool().push_back(std::move(buf_));
}

// `json` must not be a view into `buf`: the length bytes would overwrite its start and memcpy does
// not allow overlap. The size check comes first, so a refused message writes nothing.
Status WriteMsg(Writer& w, std::string_view json, MutableBytes buf) {
  if (4 + json.size() > buf.size()) return NewError("buffer too small");
  const auto n = static_cast<uint32_t>(json.size());
  // Lowest byte first: a length of 12289 (0x3001) becomes 01 30 00 00.
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<uint8_t>(n >> (8 * i));
  std::memcpy(buf.data() + 4, json.data(), json.size());
  return w.Write(Bytes(buf.data(), 4 + json.size()));
}

// The length goes into its own array, so the JSON may fill all of `buf`, four bytes more than
// WriteMsg can send from a buffer of equal size. The returned view holds only until `buf` is used
// again.
Result<std::string_view> ReadMsg(Reader& r, MutableBytes buf) {
  uint8_t head[4];
  LARIMO_RETURN_IF_ERROR(ReadFull(r, MutableBytes(head, 4)));
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(head[i]) << (8 * i);
  if (n > buf.size()) return NewError("too big");
  LARIMO_RETURN_IF_ERROR(ReadFull(r, buf.first(n)));
  return AsText(Bytes(buf.data(), n));
}

Result<std::string_view> ReadMsgTimeout(net::Conn& c, MutableBytes buf, Duration timeout) {
  // Set once for the whole frame, so the length and the JSON share one time limit.
  LARIMO_RETURN_IF_ERROR(c.SetReadDeadline(net::DeadlineIn(timeout)));
  return ReadMsg(c, buf);
}

Status WriteFull(Writer& w, Bytes data) { return w.Write(data); }

Status WriteFinishMark(net::Conn& c, Duration timeout) {
  LARIMO_RETURN_IF_ERROR(c.SetWriteDeadline(net::DeadlineIn(timeout)));
  return c.Write(kFinishMark);
}

// The bytes are consumed even when they differ, so after `false` they cannot be read again as a
// frame.
Result<bool> ReadFinishMark(net::Conn& c, Duration timeout) {
  LARIMO_RETURN_IF_ERROR(c.SetReadDeadline(net::DeadlineIn(timeout)));
  uint8_t got[kFinishMark.size()];
  LARIMO_RETURN_IF_ERROR(ReadFull(c, MutableBytes(got, sizeof got)));
  return AsText(Bytes(got, sizeof got)) == kFinishMark;
}

std::string ToOsPath(std::string_view path) { return utils::RealPathNormalize("", path); }

bool HasDotDot(std::string_view path) {
  size_t start = 0;
  // Runs one step past the last character so that the final element is checked as well, as in
  // "/a/..". Whole elements are compared: "/a/../b" yields "", "a" and then "..", while "..b" is
  // not a match.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

}  // namespace larimo::quarnexrsync
