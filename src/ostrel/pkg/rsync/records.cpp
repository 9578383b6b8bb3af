/*
 * Checks the synchronization records and converts them to and from proto3 bytes with hand-written
 * code. Encoding goes through the Put helpers, which append to the caller's string. Decoding goes
 * through ReadFields, which walks the input with a FieldReader and offers each field to a lambda
 * of the record; what the lambda declines is skipped by its wire type. Decoding checks only the
 * form of the bytes, so EnsureValid is a separate step to run before the values are relied on.
 */
#include "ostrel/pkg/rsync/records.h"

#include "base/utf8.h"

namespace larimo::ostrel::rsync {

namespace {

// ---- validation -----------------------------------------------------------------------

bool AllZero(const Operation& op) { return op.data.empty() && op.start == 0 && op.count == 0; }

// ---- proto3 wire form -----------------------------------------------------------------

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// Writes seven bits per byte, lowest group first, with the high bit set on all but the last byte.
// 300 becomes 0xAC 0x02: its low seven bits are 0x2C, plus 0x80, and 300 >> 7 is 2. Zero still
// takes one byte.
void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// The wire type fills the low three bits: field 3 with type 2 gives 3 << 3 | 2 = 26, the single
// byte 0x1A.
void PutTag(std::string* out, uint32_t field, WireType type) { PutVarint(out, field << 3 | type); }

void PutUint(std::string* out, uint32_t field, uint64_t v) {
  if (v == 0) return;
  PutTag(out, field, kVarint);
  PutVarint(out, v);
}

void PutBytes(std::string* out, uint32_t field, std::string_view v) {
  if (v.empty()) return;
  PutTag(out, field, kLengthDelimited);
  PutVarint(out, v.size());
  out->append(v);
}

// The check comes before any output, so a refused string adds nothing to `out`.
Status PutText(std::string* out, uint32_t field, std::string_view v) {
  if (!ValidUTF8(v)) return NewError("string field contains invalid UTF-8");
  PutBytes(out, field, v);
  return Ok();
}

Error Malformed() { return NewError("malformed record"); }

// Reads one record's fields in order.
class FieldReader {
 public:
  explicit FieldReader(std::string_view data) : data_(data) {}

  bool done() const { return pos_ >= data_.size(); }

  // The next field's number and wire type; false on a malformed tag.
  bool Next(uint32_t* field, uint32_t* type) {
    uint64_t tag;
    // A tag must fit 32 bits, which also makes the narrowing casts below lossless. Field number 0
    // is refused as well.
    if (!Varint(&tag) || tag >> 32 != 0) return false;
    *field = static_cast<uint32_t>(tag >> 3);
    *type = static_cast<uint32_t>(tag & 7);
    return *field != 0;
  }

  bool Varint(uint64_t* v) {
    uint64_t out = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= data_.size()) return false;
      uint8_t b = static_cast<uint8_t>(data_[pos_++]);
      // Nine bytes carry 63 bits, so the tenth may add only bit 63; a larger value would overflow
      // 64 bits or run on.
      if (i == 9 && b > 1) return false;
      out |= uint64_t(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        *v = out;
        return true;
      }
    }
    return false;
  }

  // The result is a view into the input, so it lives only as long as those bytes and has to be
  // copied to be kept.
  bool Bytes(std::string_view* v) {
    uint64_t n;
    // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could for a huge
    // n.
    if (!Varint(&n) || n > data_.size() - pos_) return false;
    *v = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }

  // Skips a field of `type` that the record does not know.
  bool Skip(uint32_t type) {
    uint64_t v = 0;
    std::string_view b;
    switch (type) {
      case kVarint:
        return Varint(&v);
      case kFixed64:
        return Advance(8);
      case kLengthDelimited:
        return Bytes(&b);
      case kFixed32:
        return Advance(4);
      default:
        return false;  // groups are not part of proto3
    }
  }

 private:
  bool Advance(size_t n) {
    if (n > data_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  std::string_view data_;
  size_t pos_ = 0;
};

// Runs `field` for every field of `data`; `field` answers false for a field it does not
// take, which is then skipped.
template <typename F>
Status ReadFields(std::string_view data, F&& field) {
  FieldReader r(data);
  while (!r.done()) {
    uint32_t number, type;
    if (!r.Next(&number, &type)) return Malformed();
    Status st = Ok();
    // A callback that answers false must not have read anything, because Skip starts at the
    // field's value. A known number with an unexpected wire type is declined this way too.
    bool taken = field(r, number, type, &st);
    if (!st) return st;
    if (!taken && !r.Skip(type)) return Malformed();
  }
  return Ok();
}

// Answers true even on failure: the field was taken, and the error travels through `st`, which
// ReadFields checks first.
bool ReadUint(FieldReader& r, uint64_t* v, Status* st) {
  if (!r.Varint(v)) *st = Malformed();
  return true;
}

// `utf8` is false for bytes fields, which may hold arbitrary data, and true for proto3 strings.
bool ReadText(FieldReader& r, std::string* v, Status* st, bool utf8) {
  std::string_view b;
  if (!r.Bytes(&b)) {
    *st = Malformed();
  } else if (utf8 && !ValidUTF8(b)) {
    *st = NewError("string field contains invalid UTF-8");
  } else {
    v->assign(b);
  }
  return true;
}

// Decodes the fields of an operation over what `op` already holds (a message field met
// twice merges, as protocol buffers do).
Status MergeOperation(std::string_view data, Operation* op) {
  return ReadFields(data, [&](FieldReader& r, uint32_t n, uint32_t t, Status* st) {
    if (n == 1 && t == kLengthDelimited) return ReadText(r, &op->data, st, false);
    if (n == 2 && t == kVarint) return ReadUint(r, &op->start, st);
    if (n == 3 && t == kVarint) return ReadUint(r, &op->count, st);
    return false;
  });
}

}  // namespace

Status EnsureValid(const BlockHash* hash) {
  if (hash == nullptr) return NewError("nil block hash");
  if (hash->strong.empty()) return NewError("empty strong signature");
  return Ok();
}

// A valid signature has either no blocks and both sizes 0, or at least one hash and a last block
// of 1..blockSize bytes. A base of 2500 bytes in blocks of 1000 has three hashes and a last block
// size of 500.
Status EnsureValid(const Signature* s) {
  if (s == nullptr) return NewError("nil signature");
  for (const BlockHash& h : s->hashes) {
    if (auto st = EnsureValid(&h); !st) return Wrap(st.error(), "invalid block hash");
  }
  if (s->blockSize == 0) {
    if (s->lastBlockSize != 0) return NewError("block size of 0 with non-0 last block size");
    if (!s->hashes.empty()) return NewError("block size of 0 with non-0 number of hashes");
    return Ok();
  }
  if (s->lastBlockSize == 0) return NewError("non-0 block size with last block size of 0");
  if (s->lastBlockSize > s->blockSize) return NewError("last block size greater than block size");
  if (s->hashes.empty()) return NewError("non-0 block size with no block hashes");
  return Ok();
}

// Non-empty data decides the form, and the two forms may not mix. Whether start and count lie
// within the base cannot be judged here, since that takes the signature.
Status EnsureValid(const Operation* op) {
  if (op == nullptr) return NewError("nil operation");
  if (!op->data.empty()) {
    if (op->start != 0) return NewError("data operation with non-0 block start index");
    if (op->count != 0) return NewError("data operation with non-0 block count");
  } else if (op->count == 0) {
    return NewError("block operation with 0 block count");
  }
  return Ok();
}

Status EnsureValid(const Transmission* t) {
  if (t == nullptr) return NewError("nil transmission");
  if (t->done) {
    // An all-zero operation is accepted because decoding into a reused transmission leaves one
    // behind when the message has no operation field.
    if (t->operation && !AllZero(*t->operation)) {
      return NewError("operation present at end of stream");
    }
    return Ok();
  }
  if (!t->operation) return NewError("operation missing from middle of stream");
  // In a reused record a missing operation shows up as an all-zero one, so it fails here on its
  // block count of 0 and not on the line above.
  if (!EnsureValid(&*t->operation)) return NewError("invalid operation in stream");
  if (!t->error.empty()) return NewError("error in middle of stream");
  return Ok();
}

Status EnsureValid(const ReceiverStatus* s) {
  // Null is the monitor's signal that the reception is over, so it passes.
  if (s == nullptr) return Ok();
  if (s->received > s->total) {
    return NewError("receiver status indicates too many files received");
  }
  return Ok();
}

Status MarshalAppend(const BlockHash& r, std::string* out) {
  PutUint(out, 1, r.weak);
  PutBytes(out, 2, r.strong);
  return Ok();
}

Status MarshalAppend(const Signature& r, std::string* out) {
  PutUint(out, 1, r.blockSize);
  PutUint(out, 2, r.lastBlockSize);
  for (const BlockHash& h : r.hashes) {
    // A block hash is a few dozen bytes: its length fits one byte of prefix below 128.
    std::string body;
    (void)MarshalAppend(h, &body);
    // Written for each hash, even one with an empty body, so the number and order of hashes
    // survive decoding.
    PutTag(out, 3, kLengthDelimited);
    PutVarint(out, body.size());
    out->append(body);
  }
  return Ok();
}

Status MarshalAppend(const Operation& r, std::string* out) {
  PutBytes(out, 1, r.data);
  PutUint(out, 2, r.start);
  PutUint(out, 3, r.count);
  return Ok();
}

// Field 2 is built in pieces around the data. Five bytes of data with start and count 0 need a
// two-byte prefix, so the length is 7 and the output is 0x12 0x07 0x0A 0x05 and then the data.
Status MarshalAppend(const Transmission& r, std::string* out) {
  PutUint(out, 1, r.done ? 1 : 0);
  if (r.operation) {
    // The operation's length is computed up front so its data is copied once.
    const Operation& op = *r.operation;
    std::string head;
    PutUint(&head, 2, op.start);
    PutUint(&head, 3, op.count);
    uint64_t length = head.size();
    std::string dataPrefix;
    if (!op.data.empty()) {
      PutTag(&dataPrefix, 1, kLengthDelimited);
      PutVarint(&dataPrefix, op.data.size());
      length += dataPrefix.size() + op.data.size();
    }
    // Not left out at length 0: the two bytes 0x12 0x00 tell a present empty operation from an
    // absent one.
    PutTag(out, 2, kLengthDelimited);
    PutVarint(out, length);
    out->append(dataPrefix);
    out->append(op.data);
    // Start and count are fields 2 and 3, so they follow the data despite being encoded first.
    out->append(head);
  }
  // The text is checked last, so on failure `out` already holds the earlier fields.
  return PutText(out, 3, r.error);
}

Status MarshalAppend(const ReceiverStatus& r, std::string* out) {
  if (auto st = PutText(out, 1, r.path); !st) return st;
  PutUint(out, 2, r.received);
  PutUint(out, 3, r.total);
  return Ok();
}

Status Unmarshal(std::string_view data, BlockHash* h) {
  *h = BlockHash{};
  return ReadFields(data, [&](FieldReader& r, uint32_t n, uint32_t t, Status* st) {
    uint64_t v = 0;
    if (n == 1 && t == kVarint) {
      ReadUint(r, &v, st);
      // Keeps the low 32 bits of a longer varint, as protocol buffers do for 32-bit fields.
      h->weak = static_cast<uint32_t>(v);
      return true;
    }
    if (n == 2 && t == kLengthDelimited) return ReadText(r, &h->strong, st, false);
    return false;
  });
}

Status Unmarshal(std::string_view data, Signature* s) {
  *s = Signature{};
  return ReadFields(data, [&](FieldReader& r, uint32_t n, uint32_t t, Status* st) {
    if (n == 1 && t == kVarint) return ReadUint(r, &s->blockSize, st);
    if (n == 2 && t == kVarint) return ReadUint(r, &s->lastBlockSize, st);
    if (n == 3 && t == kLengthDelimited) {
      std::string_view body;
      if (!r.Bytes(&body)) {
        *st = Malformed();
        return true;
      }
      // The hash is decoded in place. If that fails, the partly filled element stays in the list
      // and the error ends the whole decode.
      s->hashes.emplace_back();
      *st = Unmarshal(body, &s->hashes.back());
      return true;
    }
    return false;
  });
}

// Fields are reset one by one, since assigning a new Operation could give up the data buffer that
// clear() keeps.
Status Unmarshal(std::string_view data, Operation* op) {
  op->data.clear();
  op->start = 0;
  op->count = 0;
  return MergeOperation(data, op);
}

Status Unmarshal(std::string_view data, Transmission* t) {
  t->done = false;
  t->error.clear();
  // The operation is emptied but stays engaged, so its buffer serves the next message of the
  // stream.
  if (t->operation) {
    t->operation->data.clear();
    t->operation->start = 0;
    t->operation->count = 0;
  }
  return ReadFields(data, [&](FieldReader& r, uint32_t n, uint32_t type, Status* st) {
    uint64_t v = 0;
    if (n == 1 && type == kVarint) {
      ReadUint(r, &v, st);
      t->done = v != 0;
      return true;
    }
    if (n == 2 && type == kLengthDelimited) {
      std::string_view body;
      if (!r.Bytes(&body)) {
        *st = Malformed();
        return true;
      }
      // Done even for an empty body, so a field that was sent always yields a present operation. A
      // repeated field merges into the same one.
      if (!t->operation) t->operation.emplace();
      *st = MergeOperation(body, &*t->operation);
      return true;
    }
    if (n == 3 && type == kLengthDelimited) return ReadText(r, &t->error, st, true);
    return false;
  });
}

Status Unmarshal(std::string_view data, ReceiverStatus* s) {
  *s = ReceiverStatus{};
  return ReadFields(data, [&](FieldReader& r, uint32_t n, uint32_t t, Status* st) {
    if (n == 1 && t == kLengthDelimited) return ReadText(r, &s->path, st, true);
    if (n == 2 && t == kVarint) return ReadUint(r, &s->received, st);
    if (n == 3 && t == kVarint) return ReadUint(r, &s->total, st);
    return false;
  });
}

}  // namespace larimo::ostrel::rsync
