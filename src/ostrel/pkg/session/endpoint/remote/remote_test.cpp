/*
 * Tests the remote endpoint over in-process pipes, pairing the real client with the real server or
 * setting either against a scripted peer that writes raw bytes or hand-built messages. Serve runs
 * ServeEndpoint in a task and returns a Served whose Wait gives the reason serving ended, so a
 * test can check what both sides report. Connect joins the real pair; Initialized stops just after
 * the initialisation and leaves a raw client for sending broken requests. The fixture supplies a
 * temporary root and home, and its teardown waits for the tasks to finish before it removes them.
 * The last test runs a full session controller over the same kind of pipe.
 */
#include "ostrel/pkg/session/endpoint/remote/remote.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/net/pipe.h"
#include "base/task.h"
#include "ostrel/pkg/encoding/protobuf.h"
#include "ostrel/pkg/filesystem/paths.h"
#include "ostrel/pkg/session/controller.h"
#include "ostrel/pkg/session/endpoint/remote/wire.h"
#include "ostrel/pkg/session/protocol.h"
#include "ostrel/pkg/sync/hasher.h"
#include "testing/file_tree.h"

using larimo::testutil::FileTree;
using larimo::testutil::ReadFile;
using larimo::testutil::WriteFile;

namespace larimo::ostrel::session::remote {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Two lowercase digits per byte, so 05 27 87 becomes "052787". Going through unsigned char keeps
// bytes above 7f from turning negative before they are formatted.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Reads n bytes or returns the failure's text in their place, so a short read shows up as a
// mismatch in the caller's comparison instead of needing a check of its own.
std::string ReadExactly(net::Conn& c, size_t n) {
  std::string buf(n, '\0');
  auto st = ReadFull(c, MutableBytes(reinterpret_cast<uint8_t*>(buf.data()), n));
  if (!st) return "read failed: " + st.error().message();
  return buf;
}

// Three magic bytes, then the version as three big-endian 32-bit numbers: 00000000, 0000000a,
// 00000000 is 0.10.0. The explicit lengths 3 and 12 are needed because the zero bytes would
// otherwise end the string. Tests cut these 15 bytes at offset 3 to send the magic and the version
// separately.
const std::string kServerHello =
    std::string("\x05\x27\x87", 3) + std::string("\0\0\0\0\0\0\0\x0a\0\0\0\0", 12);
// The same version block behind the client's magic, which is the server's in reverse order.
const std::string kClientHello =
    std::string("\x87\x27\x05", 3) + std::string("\0\0\0\0\0\0\0\x0a\0\0\0\0", 12);

// The client's half of the handshake as raw bytes, up to (not including) the client's
// version block; answers what the server sent, hex-encoded.
std::string RawHelloUntilVersion(net::Conn& c) {
  // The server speaks first: its magic is read before the client's is written, and its version
  // block comes after that. The caller still has to send the client's version, or part of it, to
  // finish the handshake.
  std::string got = ReadExactly(c, 3);
  if (!c.Write(kClientHello.substr(0, 3))) return "write failed";
  return Hex(got + ReadExactly(c, 12));
}

// A served endpoint in a task of its own; its result arrives on `ended`.
struct Served {
  // Held by shared pointer because Serve copies this struct into its task: the copy there and the
  // one the test holds must refer to the same signal and error.
  std::shared_ptr<Signal> ended = std::make_shared<Signal>();
  std::shared_ptr<Error> why = std::make_shared<Error>();
  // Blocks for up to ten seconds and then gives the text of the error ServeEndpoint returned. A
  // server that hangs fails the expectation rather than blocking the whole run.
  std::string Wait() {
    EXPECT_TRUE(ended->WaitFor(10s));
    return why->message();
  }
};

// Starts the server without waiting for it, since a handshake needs both ends running at once. The
// task name begins with "ostrel-", which is the prefix TearDown waits on.
Served Serve(net::ConnPtr stream, std::vector<EndpointServerOption> options = {}) {
  Served s;
  Go("ostrel-remote-test-serve", [stream, options, s] {
    *s.why = ServeEndpoint(stream, options);
    // Set after the error is stored, so a caller woken by Wait reads a finished value.
    s.ended->Set();
  });
  return s;
}

// Gives each test a directory of its own under /tmp, with the synchronised root and a substitute
// home inside it, and puts the process-wide home and timing back afterwards.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/session-remote-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The home directory is a process-wide setting, so the previous value is kept for TearDown
    // while the test's endpoints work with one inside dir_.
    saved_ = filesystem::HomeDirectory();
    filesystem::SetHomeDirectory(dir_ + "/home");
    stdfs::create_directories(dir_ + "/home");
    root_ = dir_ + "/root";
    stdfs::create_directories(root_);
    // Saved here because StallingPeersMeetTheDeadline shortens the timeout, which would otherwise
    // carry over into later tests.
    savedTiming_ = ProtocolTiming();
  }
  void TearDown() override {
    ProtocolTiming() = savedTiming_;
    // Comes before the home is restored and the directory removed, because a task still running
    // could be using either. It also makes a leaked server, peer or poll task a test failure.
    EXPECT_TRUE(WaitTasksGone("ostrel-", 10s));
    filesystem::SetHomeDirectory(saved_);
    stdfs::remove_all(dir_);
  }

  // The base configuration of most tests: everything at its default except that watching is turned
  // off.
  static Configuration NoWatch() {
    Configuration c;
    c.set_watchmode(::session::WatchModeNoWatch);
    return c;
  }

  // Starts a real server on one end of a pipe and returns the real client on the other.
  // NewEndpointClient blocks through the handshake and initialisation, so the server must already
  // be running in its task. `served` is filled in before the client's result is known, which lets
  // a test ask for the server's reason even when the connection is refused.
  Result<std::shared_ptr<Endpoint>> Connect(Served* served, Configuration c = NoWatch(),
                                            std::vector<EndpointServerOption> options = {},
                                            std::string session = "s1",
                                            Version version = ::session::Version1) {
    auto [near, far] = net::Pipe();
    *served = Serve(far, std::move(options));
    return NewEndpointClient(near, root_, session, version, c, false);
  }

  std::string dir_, saved_, root_;
  Timing savedTiming_;
};

// The bytes of the handshake, from the server's side and from the client's.
TEST_F(RemoteTest, HandshakeBytesOnTheWire) {
  {
    // First the real server against raw bytes. The handshake is completed in full and the pipe
    // then closed, so the server gets as far as waiting for the initialisation and fails there.
    auto [near, far] = net::Pipe();
    Served served = Serve(far);
    EXPECT_EQ(RawHelloUntilVersion(*near), Hex(kServerHello));
    ASSERT_TRUE(near->Write(kClientHello.substr(3)));
    (void)near->Close();
    EXPECT_NE(served.Wait().find("unable to receive initialize request"), std::string::npos);
  }
  {
    // Now the roles are swapped, with the real client in a task and the test writing the server's
    // bytes. The client's later failure is expected and ignored; what counts is the 15 bytes it
    // sent and that it returns once the far end closes.
    auto [near, far] = net::Pipe();
    auto done = std::make_shared<Signal>();
    Go("ostrel-remote-test-client", [near = near, done] {
      (void)NewEndpointClient(near, "/x", "s1", ::session::Version1, {}, false);
      done->Set();
    });
    ASSERT_TRUE(far->Write(kServerHello.substr(0, 3)));
    EXPECT_EQ(Hex(ReadExactly(*far, 3)), Hex(kClientHello.substr(0, 3)));
    ASSERT_TRUE(far->Write(kServerHello.substr(3)));
    EXPECT_EQ(Hex(ReadExactly(*far, 12)), Hex(kClientHello.substr(3)));
    (void)far->Close();
    EXPECT_TRUE(done->WaitFor(10s));
  }
}

// One scripted server and the exact message the client must fail with.
struct HandshakeCase {
  const char* name;
  std::string serverSends;  // what a scripted server sends before closing
  const char* error;        // the client's failure
};

TEST_F(RemoteTest, ClientRefusesBadHandshakes) {
  // The two versions are made by changing one byte of the good hello. Keeping 14 bytes and adding
  // 01 alters the last byte of the third number, giving 0.10.1; putting 01 at offset 6 alters the
  // last byte of the first number, giving 1.10.0. A newer version is refused just as a different
  // major one is, since the versions must be equal.
  const HandshakeCase cases[] = {
      {"client's magic from the server", kClientHello,
       "handshake transport error: server magic number incorrect"},
      {"version 0.10.1", kServerHello.substr(0, 14) + "\x01", "version mismatch"},
      {"version 1.10.0", kServerHello.substr(0, 6) + "\x01" + kServerHello.substr(7),
       "version mismatch"},
      {"nothing", "", "handshake transport error: unable to receive server magic number: EOF"},
      {"magic only", kServerHello.substr(0, 3),
       "handshake transport error: unable to receive server version: EOF"},
  };
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [near, far] = net::Pipe();
    // Sends the whole script at once, then drains the pipe. With "nothing" and "magic only" the
    // client is itself waiting for more bytes, so it is the 200 ms deadline that ends the loop,
    // and the close after it is what the client sees as EOF.
    Go("ostrel-remote-test-peer", [far = far, sends = c.serverSends] {
      (void)far->Write(sends);
      std::string sink(64, '\0');
      // Takes whatever the client sends, then hangs up.
      (void)far->SetReadDeadline(net::DeadlineIn(200ms));
      while (far->Read(MutableBytes(reinterpret_cast<uint8_t*>(sink.data()), sink.size()))) {
      }
      (void)far->Close();
    });
    auto client = NewEndpointClient(near, "/x", "s1", ::session::Version1, {}, false);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), c.error);
  }
}

TEST_F(RemoteTest, ServerRefusesAClientOfAnotherVersion) {
  auto [near, far] = net::Pipe();
  Served served = Serve(far);
  (void)RawHelloUntilVersion(*near);
  // Eleven good version bytes and a final 01 make the client 0.10.1. The magic was right, so the
  // failure comes from the version comparison alone.
  ASSERT_TRUE(near->Write(kClientHello.substr(3, 11) + "\x01"));
  EXPECT_EQ(served.Wait(), "version mismatch");
}

// A peer that goes quiet during the handshake or the initialisation costs that connection
// only, after the deadline.
TEST_F(RemoteTest, StallingPeersMeetTheDeadline) {
  // Short enough to wait for in a test. It applies to both sides, as server and client run in this
  // process and read the same ProtocolTiming.
  ProtocolTiming().handshakeTimeout = 100ms;
  {
    // Stall during the handshake: the server has sent its magic and waits for the client's.
    auto [near, far] = net::Pipe();
    Served served = Serve(far);
    (void)ReadExactly(*near, 3);  // then silence
    EXPECT_NE(served.Wait().find("i/o timeout"), std::string::npos);
  }
  {
    // Stall after the handshake: the deadline set before it is still running while the server
    // waits for the initialisation request.
    auto [near, far] = net::Pipe();
    Served served = Serve(far);
    (void)RawHelloUntilVersion(*near);
    ASSERT_TRUE(near->Write(kClientHello.substr(3)));  // handshake done, no initialisation
    EXPECT_NE(served.Wait().find("unable to receive initialize request"), std::string::npos);
  }
  {
    // Stall on the server's side: the peer completes the handshake and then stays silent.
    auto [near, far] = net::Pipe();
    Go("ostrel-remote-test-peer", [far = far] {
      (void)far->Write(kServerHello.substr(0, 3));
      (void)ReadExactly(*far, 3);
      (void)far->Write(kServerHello.substr(3));
      (void)ReadExactly(*far, 12);
      // Never answers the initialisation; hangs up once the client has.
      std::string sink(4096, '\0');
      // Keeps reading so that the client's request is taken in, and ends when the client closes
      // its end on failure. The peer does not hang up first, so the client's error is the timeout
      // and not an EOF.
      while (far->Read(MutableBytes(reinterpret_cast<uint8_t*>(sink.data()), sink.size()))) {
      }
      (void)far->Close();
    });
    auto client = NewEndpointClient(near, "/x", "s1", ::session::Version1, {}, false);
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().message().find("unable to receive initialize response"),
              std::string::npos);
    // Together with the check above, this shows both the step that failed and that time ran out
    // there.
    EXPECT_NE(client.error().message().find("i/o timeout"), std::string::npos);
  }
}

// One initialisation: a change to the NoWatch configuration, the session and version to ask for,
// and the start of the expected failure text.
struct InitCase {
  const char* name;
  std::function<void(Configuration*)> configure;
  std::string session;
  Version version;
  const char* error;  // "" when accepted
};

TEST_F(RemoteTest, InitializationRules) {
  // The accepted symbolic link modes stand beside the refused raw one, so a rule that refused too
  // much would fail here as well. "../x" is caught by its slash and ".." by name, because it holds
  // no separator.
  const InitCase cases[] = {
      {"plain", [](Configuration*) {}, "s1", ::session::Version1, ""},
      {"ignored symbolic links",
       [](Configuration* c) { c->set_symlinkmode(sync_pb::SymlinkModeIgnore); }, "s1",
       ::session::Version1, ""},
      {"portable symbolic links",
       [](Configuration* c) { c->set_symlinkmode(sync_pb::SymlinkModePortable); }, "s1",
       ::session::Version1, ""},
      {"version 2", [](Configuration*) {}, "s1", static_cast<Version>(2),
       "remote error: invalid initialize request: unsupported session version"},
      {"empty session", [](Configuration*) {}, "", ::session::Version1,
       "remote error: invalid initialize request: empty session identifier"},
      {"session with a slash", [](Configuration*) {}, "../x", ::session::Version1,
       "remote error: invalid initialize request: session identifier is not a single path "
       "element"},
      {"session ..", [](Configuration*) {}, "..", ::session::Version1,
       "remote error: invalid initialize request: session identifier is not a single path "
       "element"},
      {"raw symbolic links",
       [](Configuration* c) { c->set_symlinkmode(sync_pb::SymlinkModePOSIXRaw); }, "s1",
       ::session::Version1,
       "remote error: invalid initialize request: raw symbolic link mode not permitted for "
       "served endpoints"},
      {"staging beside the root",
       [](Configuration* c) { c->set_stagemode(::session::StageModeNeighboring); }, "s1",
       ::session::Version1,
       "remote error: invalid initialize request: neighboring stage mode not permitted for "
       "served endpoints"},
      {"default owner", [](Configuration* c) { c->set_defaultowner("root"); }, "s1",
       ::session::Version1,
       "remote error: invalid initialize request: default ownership not permitted for served "
       "endpoints"},
      {"default group", [](Configuration* c) { c->set_defaultgroup("id:0"); }, "s1",
       ::session::Version1,
       "remote error: invalid initialize request: default ownership not permitted for served "
       "endpoints"},
      {"invalid configuration",
       [](Configuration* c) {
         // The cast passes a number through the generated enum type, as a peer could do on the
         // wire. The expected text ends after "invalid configuration: " because the rest is the
         // validator's own wording.
         c->set_synchronizationmode(static_cast<sync_pb::SynchronizationMode>(99));
       },
       "s1", ::session::Version1,
       "remote error: invalid initialize request: invalid configuration: "},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Configuration config = NoWatch();
    c.configure(&config);
    Served served;
    auto client = Connect(&served, config, {}, c.session, c.version);
    if (*c.error == '\0') {
      // An accepted client is shut down at once. The server has by then entered its request loop,
      // so it ends with "unable to receive request" and not with an initialisation error.
      ASSERT_TRUE(client) << client.error().message();
      (void)(*client)->Shutdown();
      EXPECT_NE(served.Wait().find("unable to receive request"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(client);
    // A position of 0 from rfind means that the message starts with the expected text; details may
    // follow it.
    EXPECT_EQ(client.error().message().rfind(c.error, 0), 0u) << client.error().message();
    // The server ends with the same failure.
    EXPECT_EQ(std::string("remote error: ") + served.Wait(), client.error().message());
  }
}

TEST_F(RemoteTest, ValidatorAndOverridesDecide) {
  std::string seenRoot;
  // Starts as true because Connect passes false: the later EXPECT_FALSE can hold only if the
  // validator ran and was given the flag.
  bool seenAlpha = true;
  // Runs in the server's task and writes through references to this test's locals. Connect returns
  // after the server has answered, so the values are set by the time they are read below.
  auto validator = [&](std::string_view root, std::string_view, Version, const Configuration&,
                       bool alpha) -> Status {
    seenRoot = root;
    seenAlpha = alpha;
    if (root != root_) return NewError("outside the user's folders");
    return Ok();
  };
  {
    // The client asks for root_, which the validator would accept. WithRoot swaps in "/etc" first,
    // and the refusal proves that the validator judges the replaced root and not the requested
    // one.
    Served served;
    auto client =
        Connect(&served, NoWatch(), {WithRoot("/etc"), WithConnectionValidator(validator)});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(),
              "remote error: endpoint configuration rejected: outside the user's folders");
    EXPECT_EQ(seenRoot, "/etc");
    served.Wait();
  }
  {
    // A synchronisation mode is accepted in a session's own configuration, as the convergence test
    // below does, but not in a one-sided override. The server therefore refuses its own option
    // before merging it.
    Configuration sessionWide;
    sessionWide.set_synchronizationmode(sync_pb::SynchronizationModeTwoWaySafe);
    Served served;
    auto client = Connect(&served, NoWatch(), {WithConfiguration(sessionWide)});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message().rfind("remote error: override configuration invalid", 0),
              0u);
    served.Wait();
  }
  {
    // Without WithRoot the validator sees root_ and lets the initialisation through.
    Served served;
    auto client = Connect(&served, NoWatch(), {WithConnectionValidator(validator)});
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_FALSE(seenAlpha);
    (void)(*client)->Shutdown();
    EXPECT_NE(served.Wait().find("unable to receive request"), std::string::npos);
  }
}

// A raw client that has passed the handshake and the initialisation, for scripting what
// follows.
struct RawClient {
  // Declared ahead of framing, which holds a raw pointer to it: members are destroyed in reverse
  // order, so the stream outlives its framing.
  net::ConnPtr conn;
  std::unique_ptr<Framing> framing;
  Served served;
};

// Does by hand what NewEndpointClient does, up to the point where the server waits for its first
// request. Failures are recorded as expectations and the struct is returned regardless.
RawClient Initialized(const std::string& root) {
  RawClient raw;
  auto [near, far] = net::Pipe();
  raw.conn = near;
  raw.served = Serve(far);
  EXPECT_EQ(RawHelloUntilVersion(*near), Hex(kServerHello));
  EXPECT_TRUE(near->Write(kClientHello.substr(3)));
  // Built once the raw handshake is over, as the bytes from here on are framed and compressed.
  raw.framing = std::make_unique<Framing>(near.get());
  ::remote::InitializeRequest init;
  init.set_root(root);
  init.set_session("s1");
  init.set_version(::session::Version1);
  init.mutable_configuration()->set_watchmode(::session::WatchModeNoWatch);
  EXPECT_TRUE(Send(raw.framing->encoder, init));
  ::remote::InitializeResponse answer;
  EXPECT_TRUE(Receive(raw.framing->decoder, &answer));
  // An empty error field is how the server says that it accepted.
  EXPECT_EQ(answer.error(), "");
  return raw;
}

// What the server does with requests and frames a well-behaved client never sends: each
// ends that stream with an error, never the process.
TEST_F(RemoteTest, MalformedRequestsEndTheStream) {
  // One broken message and the start of the reason ServeEndpoint must give for it.
  struct Case {
    const char* name;
    std::function<void(RawClient&)> send;
    const char* error;
  };
  // Sends arbitrary bytes as the body of an otherwise correct frame, so the failure comes from
  // parsing the message and not from the framing.
  auto frame = [](RawClient& raw, std::string body) {
    (void)raw.framing->encoder.Encode([&](std::string* out) -> Status {
      out->append(body);
      return Ok();
    });
  };
  const Case cases[] = {
      {"no field",
       [](RawClient& raw) { (void)Send(raw.framing->encoder, ::remote::EndpointRequest{}); },
       "invalid endpoint request: invalid number of fields set"},
      {"two fields",
       [](RawClient& raw) {
         ::remote::EndpointRequest r;
         // Calling a mutable accessor is enough to mark that field as present, so this request
         // counts as both a poll and a scan even though both are empty.
         r.mutable_poll();
         r.mutable_scan();
         (void)Send(raw.framing->encoder, r);
       },
       "invalid endpoint request: invalid number of fields set"},
      {"oversized frame",
       [](RawClient& raw) {
         // Writes a bare length, one above the limit, straight to the compressor with no body
         // after it. The server must refuse on the length alone; if it tried to read the body
         // first, it would wait for bytes that never come.
         std::string length;
         encoding::AppendUvarint(&length, encoding::kMaxMessageSize + 1);
         (void)raw.framing->flateWriter.Write(length);
       },
       "unable to receive request: message size too large"},
      {"bytes that are no record", [&](RawClient& raw) { frame(raw, "\xff\xff\xff"); },
       "unable to receive request: unable to unmarshal message"},
      {"bytes that are not DEFLATE",
       [](RawClient& raw) { (void)raw.conn->Write(std::string("\xff\xff\xff\xff", 4)); },
       "unable to receive request"},
      {"stage without paths",
       [](RawClient& raw) {
         ::remote::EndpointRequest r;
         // No paths and no digests: the two counts agree at zero, so the check for an empty list
         // has to catch it.
         r.mutable_stage();
         (void)Send(raw.framing->encoder, r);
       },
       "unable to serve stage request: invalid stage request: no paths present"},
      {"stage with fewer digests",
       [](RawClient& raw) {
         ::remote::EndpointRequest r;
         // One path against zero digests.
         r.mutable_stage()->add_paths("a");
         (void)Send(raw.framing->encoder, r);
       },
       "unable to serve stage request: invalid stage request: digest count does not match "
       "path count"},
      {"supply with a broken signature",
       [](RawClient& raw) {
         ::remote::EndpointRequest r;
         // One path and one signature, so the counts match and the request reaches the signature
         // check. A last block of 5 bytes with a block size of 0 contradicts itself.
         r.mutable_supply()->add_paths("a");
         r.mutable_supply()->add_signatures()->set_blocksize(0);
         r.mutable_supply()->mutable_signatures(0)->set_lastblocksize(5);
         (void)Send(raw.framing->encoder, r);
       },
       "unable to serve supply request: invalid supply request: invalid base signature "
       "detected"},
      {"scan with a broken signature",
       [](RawClient& raw) {
         ::remote::EndpointRequest r;
         // A block size with no blocks to go with it is not a valid signature.
         r.mutable_scan()->mutable_basesnapshotsignature()->set_blocksize(16);
         (void)Send(raw.framing->encoder, r);
       },
       "unable to serve scan request: invalid scan request: invalid base snapshot signature"},
  };
  // Each case needs a fresh connection, because the one before it ended its stream. The DEFLATE
  // case writes ff directly to the pipe, whose low three bits announce a final block of the
  // reserved type 3, which a decompressor must reject.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw = Initialized(root_);
    c.send(raw);
    std::string why = raw.served.Wait();
    EXPECT_EQ(why.rfind(c.error, 0), 0u) << why;
    (void)raw.conn->Close();
  }
}

// Answers a real client gets from a scripted server that breaks the rules.
TEST_F(RemoteTest, ClientValidatesResponses) {
  auto [near, far] = net::Pipe();
  // Holds the scripted peer open until the client has finished its last call, so that no answer is
  // confused with a closed stream.
  auto script = std::make_shared<Signal>();
  Go("ostrel-remote-test-peer", [far = far, script] {
    (void)far->Write(kServerHello.substr(0, 3));
    (void)ReadExactly(*far, 3);
    (void)far->Write(kServerHello.substr(3));
    (void)ReadExactly(*far, 12);
    // The script answers strictly in order and does not look at the requests. The calls below must
    // therefore stay in the sequence transition, stage, scan, scan.
    Framing framing(far.get());
    ::remote::InitializeRequest init;
    (void)Receive(framing.decoder, &init);
    (void)Send(framing.encoder, ::remote::InitializeResponse{});
    ::remote::EndpointRequest request;
    // A transition answered with no result for its one change.
    (void)Receive(framing.decoder, &request);
    (void)Send(framing.encoder, ::remote::TransitionResponse{});
    // A stage answered with a path but no signature.
    (void)Receive(framing.decoder, &request);
    ::remote::StageResponse stage;
    stage.add_paths("a");
    (void)Send(framing.encoder, stage);
    // A scan answered with a delta beside an error.
    (void)Receive(framing.decoder, &request);
    ::remote::ScanResponse scan;
    scan.set_error("boom");
    scan.add_snapshotdelta()->set_data("x");
    (void)Send(framing.encoder, scan);
    // A scan whose delta reaches outside the base.
    (void)Receive(framing.decoder, &request);
    ::remote::ScanResponse outside;
    // An operation that refers to data from position 100 of a base, while the test hands Scan no
    // snapshot at all.
    outside.add_snapshotdelta()->set_count(5);
    outside.mutable_snapshotdelta(0)->set_start(100);
    (void)Send(framing.encoder, outside);
    script->Wait();
    (void)far->Close();
  });
  auto client = NewEndpointClient(near, "/x", "s1", ::session::Version1, NoWatch(), false);
  ASSERT_TRUE(client) << client.error().message();
  // One change is sent and the script returns no results, so the counts differ, 1 against 0.
  sync::Change change;
  change.path = "a";
  auto t = (*client)->Transition({change});
  EXPECT_EQ(t.error().message(),
            "invalid transition response: unexpected number of results returned");
  auto s = (*client)->Stage({"a"}, {std::string(20, 'x')});
  EXPECT_EQ(s.error().message(),
            "invalid stage response: number of paths not equal to number of signatures");
  EXPECT_EQ((*client)->Scan(nullptr, false).error.error().message(),
            "invalid scan response: non-empty snapshot delta present on error");
  // Compared by its beginning only, because the patching code adds its own reason. That this
  // fourth call gets its own answer also shows that the three rejected ones left the stream in
  // step.
  std::string outsideError = (*client)->Scan(nullptr, false).error.error().message();
  EXPECT_EQ(outsideError.rfind("unable to patch base snapshot", 0), 0u) << outsideError;
  // Lets the peer close its end, now that nothing more is expected from it.
  script->Set();
  (void)(*client)->Shutdown();
}

TEST_F(RemoteTest, ScanPollAndTryAgainKeepTheStream) {
  WriteFile(root_ + "/a.txt", "A");
  WriteFile(root_ + "/sub/b.txt", "B");
  Configuration config = NoWatch();
  // The tree holds three entries below the root, a.txt, sub and sub/b.txt, so a limit of 2 is
  // exceeded.
  config.set_maximumentrycount(2);
  Served served;
  auto client = Connect(&served, config);
  ASSERT_TRUE(client) << client.error().message();
  ScanOutcome tooMany = (*client)->Scan(nullptr, true);
  // The failure is marked as one to retry. The server then answers it and goes on serving, unlike
  // after other scan errors.
  EXPECT_TRUE(tooMany.tryAgain);
  EXPECT_EQ(tooMany.error.error().message(), "exceeded allowed entry count");

  // The stream is still served: a poll given up by the caller returns without error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the poll ends at once without depending on timing.
  cancel();
  EXPECT_TRUE((*client)->Poll(ctx));
  (void)(*client)->Shutdown();
  // The reason is a plain failed receive and not "unable to serve poll request", so the poll was
  // completed on both sides before the shutdown.
  EXPECT_EQ(served.Wait().rfind("unable to receive request", 0), 0u);
}

TEST_F(RemoteTest, SnapshotsTravelAsDeltas) {
  WriteFile(root_ + "/a.txt", "A");
  WriteFile(root_ + "/sub/b.txt", "B");
  Served served;
  auto client = Connect(&served);
  ASSERT_TRUE(client) << client.error().message();
  ScanOutcome first = (*client)->Scan(nullptr, true);
  ASSERT_TRUE(first.error) << first.error.error().message();
  ASSERT_TRUE(first.snapshot && first.snapshot->contents);
  // The root's own children, a.txt and sub; b.txt is counted inside sub, where the next check
  // looks for it.
  EXPECT_EQ(first.snapshot->contents->size(), 2u);
  EXPECT_TRUE(first.snapshot->contents->at("sub")->contents->count("b.txt"));
  WriteFile(root_ + "/c.txt", "C");
  // Hands the first snapshot back to the client. One file has been added since, and the patched
  // result must show three children.
  ScanOutcome second = (*client)->Scan(first.snapshot, true);
  ASSERT_TRUE(second.error) << second.error.error().message();
  EXPECT_EQ(second.snapshot->contents->size(), 3u);
  // The digest is compared with a SHA-1 computed here over "C", so the new entry is checked by
  // content and not just by name.
  EXPECT_EQ(*second.snapshot->contents->at("c.txt")->digest, [] {
    auto h = sync::NewSHA1Hasher();
    h->Write(AsBytes(std::string_view("C")));
    return h->Sum();
  }());
  (void)(*client)->Shutdown();
  served.Wait();
}

// The remote endpoint under the session controller: a Netpipe handler that serves the far
// side over a pipe in this process.
class pipeHandler final : public ProtocolHandler {
 public:
  // Called by the controller for the URL with the Netpipe protocol. The path of that URL becomes
  // the root the far side serves.
  Result<std::shared_ptr<Endpoint>> Dial(const url::URL& url, std::string_view,
                                         std::string_view session, Version version,
                                         const Configuration& configuration, bool alpha) override {
    auto [near, far] = net::Pipe();
    // The returned Served is dropped on purpose: the task keeps its own copies of the shared
    // signal and error, and TearDown's wait still notices a server that does not end.
    Serve(far);
    return NewEndpointClient(near, url.path(), session, version, configuration, alpha);
  }
};

TEST_F(RemoteTest, SessionConvergesThroughTheRemoteEndpoint) {
  // Alpha is reached through the local handler and beta through the pipe, so one session uses both
  // kinds of endpoint.
  local::RegisterProtocolHandler();
  RegisterProtocolHandler(url::kProtocolNetpipe, std::make_shared<pipeHandler>());
  // Shortened so that any reconnect or rescan the controller makes does not slow the test.
  ControllerTimes().reconnectWait = 50ms;
  ControllerTimes().rescanWait = 50ms;
  // The starting trees overlap in one file with equal content on both sides, which must not count
  // as a conflict. Each side also has something the other lacks, so content has to travel both
  // ways: out through stage requests and back through supply requests.
  std::string alpha = dir_ + "/alpha", beta = root_;
  WriteFile(alpha + "/a.txt", "A");
  WriteFile(alpha + "/sub/deep.txt", std::string(100'000, 'd'));
  WriteFile(alpha + "/both.txt", "same");
  WriteFile(beta + "/b.txt", "B");
  WriteFile(beta + "/both.txt", "same");

  url::URL a, b;
  // Alpha sets no protocol and so keeps the default one.
  a.set_path(alpha);
  b.set_protocol(url::kProtocolNetpipe);
  b.set_path(beta);
  Configuration config;
  config.set_synchronizationmode(sync_pb::SynchronizationModeTwoWaySafe);
  config.set_watchmode(::session::WatchModeNoWatch);
  auto tracker = std::make_shared<state::Tracker>();
  auto c = controller::newSession(tracker, a, b, config, {}, {}, {}, "");
  ASSERT_TRUE(c) << c.error().message();
  // ASSERT_TRUE needs a function that returns nothing, which this lambda is. A failure leaves the
  // lambda only, and the test then goes on to its own checks.
  auto flush = [&] {
    auto st = (*c)->flush("", false, Context::Background());
    ASSERT_TRUE(st) << st.error().message();
  };
  flush();
  EXPECT_EQ(FileTree(alpha), FileTree(beta));
  EXPECT_EQ(ReadFile(beta + "/sub/deep.txt"), std::string(100'000, 'd'));
  EXPECT_EQ(ReadFile(alpha + "/b.txt"), "B");

  // A change on one side wins; a change on both is a conflict with both kept.
  WriteFile(beta + "/sub/deep.txt", std::string(100'000, 'd') + "tail");
  // From here both sides differ from what they last agreed on for both.txt, while deep.txt has
  // changed on beta alone.
  WriteFile(alpha + "/both.txt", "alpha2");
  WriteFile(beta + "/both.txt", "beta2");
  flush();
  EXPECT_EQ(ReadFile(alpha + "/sub/deep.txt"), std::string(100'000, 'd') + "tail");
  EXPECT_EQ(ReadFile(alpha + "/both.txt"), "alpha2");
  EXPECT_EQ(ReadFile(beta + "/both.txt"), "beta2");
  State state = (*c)->currentState();
  // The one conflict is both.txt. The change to deep.txt was carried over in the same flush, so a
  // conflict in one file does not hold up another.
  ASSERT_EQ(state.conflicts.size(), 1u);
  EXPECT_TRUE(state.alphaConnected && state.betaConnected);
  EXPECT_EQ(state.lastError, "");

  // Ends the session and with it the endpoints, so that TearDown finds the tasks gone.
  ASSERT_TRUE((*c)->halt(HaltModeTerminate, ""));
}

}  // namespace
}  // namespace larimo::ostrel::session::remote
