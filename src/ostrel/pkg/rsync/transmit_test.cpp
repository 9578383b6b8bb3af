#include "ostrel/pkg/rsync/transmit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/net/tcp.h"
#include "ostrel/pkg/compression/flate.h"
#include "ostrel/pkg/encoding/protobuf.h"
#include "ostrel/pkg/rsync/engine.h"
#include "testing/temp_dir.h"

namespace larimo::ostrel::rsync {
namespace {

using testutil::TempDir;

// Keeps what receivers commit, by path; an output that is never closed is never seen.
class MemorySink final : public Sinker {
 public:
  class Output final : public WriteCloser {
   public:
    Output(MemorySink* sink, std::string path) : sink_(sink), path_(std::move(path)) {}
    using Writer::Write;
    Status Write(Bytes data) override {
      data_.append(AsText(data));
      return Ok();
    }
    Status Close() override {
      std::lock_guard<std::mutex> hold(sink_->mu_);
      sink_->files_[path_] = data_;
      return Ok();
    }

   private:
    MemorySink* sink_;
    std::string path_;
    std::string data_;
  };

  Result<std::unique_ptr<WriteCloser>> Sink(std::string_view path) override {
    if (path == refuse) return NewError("sink refused");
    return std::unique_ptr<WriteCloser>(std::make_unique<Output>(this, std::string(path)));
  }
  std::map<std::string, std::string> files() {
    std::lock_guard<std::mutex> hold(mu_);
    return files_;
  }
  std::string refuse;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
};

// Records transmissions as text and counts finalizations.
class RecordingReceiver final : public Receiver {
 public:
  Status Receive(const Transmission& t) override {
    if (t.done) {
      log.push_back("done:" + t.error);
    } else {
      log.push_back(t.operation->data.empty() ? "blocks" : "data");
    }
    if (fail) return NewError("receiver broke");
    return Ok();
  }
  Status finalize() override {
    ++finalized;
    return Ok();
  }
  std::vector<std::string> log;
  int finalized = 0;
  bool fail = false;
};

// The framing of a connection, as the remote endpoint runs it: frames through a flushing
// DEFLATE writer one way, a DEFLATE reader the other.
class ConnEncoder final : public Encoder {
 public:
  explicit ConnEncoder(net::ConnPtr conn)
      : conn_(std::move(conn)), flate_(conn_.get()), frames_(&flate_) {}
  Status Encode(const Transmission& t) override { return frames_.Encode(t); }
  Status Finalize() override { return conn_->CloseWrite(); }

 private:
  net::ConnPtr conn_;
  compression::AutomaticallyFlushingFlateWriter flate_;
  encoding::ProtobufEncoder frames_;
};

class ConnDecoder final : public Decoder {
 public:
  explicit ConnDecoder(net::ConnPtr conn)
      : conn_(std::move(conn)), flate_(conn_.get()), frames_(&flate_) {}
  Status Decode(Transmission* t) override { return frames_.Decode(t); }
  Status Finalize() override {
    finalized = true;
    return Ok();
  }
  bool finalized = false;

 private:
  net::ConnPtr conn_;
  compression::FlateReader flate_;
  encoding::ProtobufDecoder frames_;
};

std::pair<net::ConnPtr, net::ConnPtr> SocketPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {*net::NewConnFromFd(fds[0]), *net::NewConnFromFd(fds[1])};
}

std::string Random(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Text(const ReceiverStatus* s) {
  if (s == nullptr) return "none";
  return s->path + "," + std::to_string(s->received) + "," + std::to_string(s->total);
}

// Three files cross a real socket: "a" has a base and changed, "dir/b" cannot be opened on
// the sending side, and the base of "c" vanished on the receiving side after its signature
// was made. "a" is rebuilt exactly, "dir/b" arrives empty (its stream has no operations),
// "c" is skipped; progress is reported file by file.
TEST(Transmission, ThreeFilesOverDeflateOnASocket) {
  std::mt19937_64 rng(3);
  TempDir sender, receiverRoot;
  const std::string baseA = Random(rng, 200000);
  std::string targetA = baseA;
  targetA.insert(50000, Random(rng, 30000));
  targetA.erase(150000, 1000);
  receiverRoot.Write("a", baseA);
  sender.Write("a", targetA);
  sender.Write("c", "contents of c");
  receiverRoot.Write("c", "old c");

  const std::vector<std::string> paths = {"a", "dir/b", "c"};
  std::vector<Signature> signatures = {*BytesSignature(baseA, 0), Signature{},
                                       *BytesSignature("old c", 0)};
  ASSERT_EQ(remove((receiverRoot / "c").c_str()), 0);

  auto [near, far] = SocketPair();
  Status sent;
  std::thread sending([&, near = near] {
    ConnEncoder encoder(near);
    std::unique_ptr<Receiver> encoding = NewEncodingReceiver(&encoder);
    sent = Transmit(sender.path(), paths, signatures, *encoding);
  });

  MemorySink sink;
  std::vector<std::string> statuses;
  ConnDecoder decoder(far);
  auto rebuilding = NewReceiver(receiverRoot.path(), paths, signatures, &sink);
  ASSERT_TRUE(rebuilding.ok());
  auto monitored =
      NewMonitoringReceiver(std::move(*rebuilding), paths, [&](const ReceiverStatus* s) -> Status {
        EXPECT_TRUE(EnsureValid(s).ok());
        statuses.push_back(Text(s));
        return Ok();
      });
  Status received = DecodeToReceiver(decoder, paths.size(), *monitored);
  sending.join();
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  ASSERT_TRUE(received.ok()) << received.error().message();
  EXPECT_TRUE(decoder.finalized);

  auto files = sink.files();
  EXPECT_EQ(files.size(), 2u);
  EXPECT_TRUE(files["a"] == targetA) << "a was not rebuilt";
  EXPECT_EQ(files.count("dir/b"), 1u);
  EXPECT_EQ(files["dir/b"], "");
  EXPECT_EQ(files.count("c"), 0u);
  EXPECT_EQ(statuses, (std::vector<std::string>{"a,0,3", "dir/b,1,3", "c,2,3", ",3,3", "none"}));
}

// The receiving side cancels once the first file is in, while the second (larger than
// what the socket buffers) is on its way: the sender stops at its next transmission and
// ends its side of the connection, and the receiving side's decoding then fails on the
// cut stream. Both sides finalize their chains.
TEST(Transmission, CancellationAcrossTheSocket) {
  std::mt19937_64 rng(5);
  TempDir sender, receiverRoot;
  sender.Write("first", "small");
  sender.Write("second", Random(rng, 8 * 1024 * 1024));
  sender.Write("third", "never sent");
  const std::vector<std::string> paths = {"first", "second", "third"};
  const std::vector<Signature> signatures(3);
  auto [run, cancel] = WithCancel(Context::Background());

  auto [near, far] = SocketPair();
  Status sent;
  std::thread sending([&, near = near, run = run] {
    ConnEncoder encoder(near);
    auto chain = NewPreemptableReceiver(run, NewEncodingReceiver(&encoder));
    sent = Transmit(sender.path(), paths, signatures, *chain);
  });
  MemorySink sink;
  ConnDecoder decoder(far);
  auto monitored =
      NewMonitoringReceiver(*NewReceiver(receiverRoot.path(), paths, signatures, &sink), paths,
                            [&, cancel = cancel](const ReceiverStatus* s) -> Status {
                              if (s != nullptr && s->received == 1) cancel();
                              return Ok();
                            });
  Status received = DecodeToReceiver(decoder, paths.size(), *monitored);
  sending.join();
  EXPECT_EQ(sent.error().message(), "unable to transmit delta: reception cancelled");
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error().text(), "unable to decode transmission");
  EXPECT_TRUE(decoder.finalized);
  EXPECT_EQ(monitored->finalize().error().message(), "receiver finalized multiple times");
  // What arrived of the second file is closed with the receiver and is incomplete: the
  // stager files it under the digest of what it holds, which the transition never asks for.
  auto files = sink.files();
  EXPECT_EQ(files["first"], "small");
  EXPECT_LT(files["second"].size(), 8u * 1024 * 1024);
  EXPECT_EQ(files.count("third"), 0u);
}

TEST(Transmission, SenderSideOfEachFile) {
  TempDir root;
  root.Write("empty", "");
  root.Write("full", std::string(5000, 'f'));
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  // Paths come from the peer: ones that would leave the root are refused like missing ones.
  TempDir outside;
  outside.Write("secret", "not to be sent");
  const std::string escape =
      "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/secret";
  const std::vector<std::string> paths = {"empty", "missing",         "fifo", "full", "full",
                                          escape,  outside / "secret"};
  Signature peerGarbage{8, 0, {{0, std::string(20, 's')}}};
  std::vector<Signature> signatures = {Signature{}, Signature{}, Signature{}, Signature{},
                                       peerGarbage, Signature{}, Signature{}};
  RecordingReceiver r;
  ASSERT_TRUE(Transmit(root.path(), paths, signatures, r).ok());
  EXPECT_EQ(r.finalized, 1);
  ASSERT_EQ(r.log.size(), 8u);
  for (int i : {6, 7}) {
    EXPECT_EQ(r.log[i].rfind("done:unable to open file: ", 0), 0u) << r.log[i];
  }
  EXPECT_EQ(r.log[0], "done:");
  EXPECT_EQ(r.log[1].rfind("done:unable to open file: ", 0), 0u) << r.log[1];
  // A named pipe is never opened for reading: the file fails, the sender does not block.
  EXPECT_EQ(r.log[2].rfind("done:unable to open file: ", 0), 0u) << r.log[2];
  EXPECT_EQ(r.log[3], "data");
  EXPECT_EQ(r.log[4], "done:");
  EXPECT_EQ(r.log[5].rfind("done:engine error: invalid base signature", 0), 0u) << r.log[5];
}

TEST(Transmission, ChannelFailuresEndTheStreamAndFinalize) {
  TempDir root;
  root.Write("f", "data");
  {
    RecordingReceiver r;
    Status st = Transmit(root.path(), {"f", "g"}, {Signature{}}, r);
    EXPECT_EQ(st.error().message(), "number of paths does not match number of signatures");
    EXPECT_EQ(r.finalized, 1);
  }
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"f", "unable to transmit delta: receiver broke"},
      {"absent", "unable to send error transmission: receiver broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingReceiver r;
    r.fail = true;
    Status st = Transmit(root.path(), {c.path}, {Signature{}}, r);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(r.finalized, 1);
  }
}

// The context is cancelled once the first file is in: the next transmission is refused,
// the sender stops and finalizes the receiver chain once.
TEST(Transmission, CancellationStopsTheSender) {
  TempDir sender, receiverRoot;
  sender.Write("one", "1111");
  sender.Write("two", "2222");
  MemorySink sink;
  auto [run, cancel] = WithCancel(Context::Background());
  std::vector<std::string> paths = {"one", "two"};
  auto inner = *NewReceiver(receiverRoot.path(), paths, {Signature{}, Signature{}}, &sink);
  auto monitored =
      NewMonitoringReceiver(std::move(inner), paths, [&](const ReceiverStatus* s) -> Status {
        if (s != nullptr && s->received == 1) cancel();
        return Ok();
      });
  auto preemptable = NewPreemptableReceiver(run, std::move(monitored));
  Status st = Transmit(sender.path(), paths, {Signature{}, Signature{}}, *preemptable);
  EXPECT_EQ(st.error().message(), "unable to transmit delta: reception cancelled");
  EXPECT_EQ(preemptable->finalize().error().message(), "receiver finalized multiple times");
  EXPECT_EQ(sink.files(), (std::map<std::string, std::string>{{"one", "1111"}}));
}

TEST(Receiver, FilesAreSkippedNotFollowed) {
  TempDir root;
  const std::string base(3000, 'b');
  root.Write("f", base);
  root.Write("g", base);
  Signature sig = *BytesSignature(base, 1000);
  MemorySink sink;
  sink.refuse = "g";
  auto r = *NewReceiver(root.path(), {"f", "g", "h"}, {sig, sig, Signature{}}, &sink);
  // "f": a block operation past the base's three blocks skips the rest of the file.
  ASSERT_TRUE(r->Receive(Transmission{false, Operation{"", 1, 1}, ""}).ok());
  ASSERT_TRUE(r->Receive(Transmission{false, Operation{"", 3, 1}, ""}).ok());
  ASSERT_TRUE(r->Receive(Transmission{false, Operation{"ignored", 0, 0}, ""}).ok());
  ASSERT_TRUE(r->Receive(Transmission{true, std::nullopt, ""}).ok());
  // "g": the sink refuses it.
  ASSERT_TRUE(r->Receive(Transmission{false, Operation{"x", 0, 0}, ""}).ok());
  ASSERT_TRUE(r->Receive(Transmission{true, std::nullopt, ""}).ok());
  // "h": built from data alone.
  ASSERT_TRUE(r->Receive(Transmission{false, Operation{"new", 0, 0}, ""}).ok());
  ASSERT_TRUE(r->Receive(Transmission{true, std::nullopt, ""}).ok());
  Status extra = r->Receive(Transmission{true, std::nullopt, ""});
  EXPECT_EQ(extra.error().message(), "unexpected file transmission");
  ASSERT_TRUE(r->finalize().ok());
  EXPECT_EQ(r->finalize().error().message(), "receiver finalized multiple times");

  auto files = sink.files();
  // What "f" got before the refusal is not the file: the stager files it under its digest.
  EXPECT_EQ(files["f"], std::string(1000, 'b'));
  EXPECT_EQ(files.count("g"), 0u);
  EXPECT_EQ(files["h"], "new");
  EXPECT_EQ(NewReceiver(root.path(), {"f"}, {}, &sink).error().message(),
            "number of paths does not match number of signatures");
}

TEST(Receiver, MonitorReportsADoneFirstTransmission) {
  TempDir root;
  MemorySink sink;
  std::vector<std::string> paths = {"x", "y", "z"};
  std::vector<std::string> statuses;
  auto r = NewMonitoringReceiver(
      *NewReceiver(root.path(), paths, {Signature{}, Signature{}, Signature{}}, &sink), paths,
      [&](const ReceiverStatus* s) -> Status {
        statuses.push_back(Text(s));
        return Ok();
      });
  ASSERT_TRUE(r->Receive(Transmission{true, std::nullopt, ""}).ok());
  EXPECT_EQ(statuses, std::vector<std::string>{"y,1,3"});
}

// A peer's malformed stream ends the reception with an error, never the process.
TEST(Receiver, InvalidTransmissionsFromThePeerEndTheStream) {
  class Scripted final : public Decoder {
   public:
    explicit Scripted(std::vector<Transmission> script) : script_(std::move(script)) {}
    Status Decode(Transmission* t) override {
      if (next_ >= script_.size()) return ErrEOF;
      *t = script_[next_++];
      return Ok();
    }
    Status Finalize() override {
      ++finalized;
      return Ok();
    }
    int finalized = 0;

   private:
    std::vector<Transmission> script_;
    size_t next_ = 0;
  };
  struct Case {
    std::string name;
    std::vector<Transmission> script;
    std::string error;
  };
  const Case cases[] = {
      {"data at the end",
       {{true, Operation{"d", 0, 0}, ""}},
       "invalid transmission received: operation present at end of stream"},
      {"no operation",
       {{false, std::nullopt, ""}},
       "invalid transmission received: operation missing from middle of stream"},
      {"stream ends early",
       {{false, Operation{"d", 0, 0}, ""}},
       "unable to decode transmission: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted decoder(c.script);
    RecordingReceiver r;
    Status st = DecodeToReceiver(decoder, 1, r);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(decoder.finalized, 1);
    EXPECT_EQ(r.finalized, 1);
  }
}

}  // namespace
}  // namespace larimo::ostrel::rsync
