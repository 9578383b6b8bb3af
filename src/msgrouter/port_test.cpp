// One loopback port serving both protocols: sniffing sends HTTP to a hand-over listener and
// keyed-header messages to the message router, as the local port does.
#include <gtest/gtest.h>

#include <thread>

#include "base/net/tcp.h"
#include "base/task.h"
#include "conn/header.h"
#include "conn/identify.h"
#include "conn/listeners.h"
#include "msgrouter/router.h"

namespace larimo::msgrouter {
namespace {

// The writer in the keyed-header test and the reader in Serve must be given the same block and
// salt, or the header cannot be read.
const std::string kBlock(56, 'K');
constexpr std::string_view kSalt = "larimo.cfb.salt!";
// Bounds two waits in Serve, one after the other: the sniffing read, then the header read.
constexpr auto kSniffDeadline = std::chrono::milliseconds(300);

// Each accepted connection runs through Serve in its own task and ends up in http_, in router_ or
// closed. The tests see the outcome through the signals and counters, or from their own end of the
// socket.
class SniffingPort : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = *net::ListenTCP("127.0.0.1:0");
    // Registered before the accept task starts, since Serve uses the router from other tasks
    // without a lock.
    router_.Handle("POST", "/device/checkAddr",
                   [this](const ContextPtr&, const message::Message& m,
                          conn::MessageHeaderReader& r, const Params&) {
                     // Stored before the signal, so a test woken by routed_ reads the finished
                     // string.
                     routed_path_ = m.Path;
                     routed_.Set();
                     // On a hit the router leaves the connection open, so closing it falls to the
                     // handler.
                     return r.OrigConn()->Close();
                   });
    Go("test-port-accept", [this] { AcceptLoop(); });
  }
  void TearDown() override {
    // A closed listener makes Accept fail, which ends the accept task. The tasks use this fixture,
    // so the wait below must see them gone before it is destroyed.
    listener_->Close().IgnoreError();
    http_.Close().IgnoreError();
    ASSERT_TRUE(WaitTasksGone("test-port-", std::chrono::seconds(5)));
  }

  void AcceptLoop() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      Go("test-port-conn", [this, c = *c] { Serve(c); });
    }
  }

  void Serve(net::ConnPtr c) {
    c->SetReadDeadline(net::DeadlineIn(kSniffDeadline)).IgnoreError();
    auto id = conn::IdentifyConn(c);
    if (!id) {
      sniff_errors_++;
      c->Close().IgnoreError();
      closed_.Set();
      return;
    }
    // Lifts the sniffing deadline before the connection gets its next owner, which would otherwise
    // inherit it.
    c->SetReadDeadline(MonoTime{}).IgnoreError();
    if (id->kind == conn::kConnHTTP) {
      if (!http_.PutConn(id->conn)) id->conn->Close().IgnoreError();
      return;
    }
    auto reader = conn::NewMessageReader(kBlock, kSalt, id->conn);
    auto h = (*reader)->ReadMessage(kSniffDeadline);
    if (!h) {
      // Counted before the close, because the TLS test reads the counter as soon as it sees its
      // connection end.
      header_errors_++;
      id->conn->Close().IgnoreError();
      closed_.Set();
      return;
    }
    (void)router_.ServeMessage(Context::Background(), h->message, **reader);
  }

  std::shared_ptr<net::TcpListener> listener_;
  conn::MuxListener http_{"local"};
  MsgRouter router_;
  Signal routed_, closed_;
  std::string routed_path_;
  std::atomic<int> sniff_errors_{0}, header_errors_{0};
};

TEST_F(SniffingPort, HttpComesOutOfTheMuxListenerWithItsFirstBytes) {
  auto c = *net::DialTCP(listener_->Addr(), std::chrono::seconds(5));
  ASSERT_TRUE(c->Write(AsBytes("GET /index.html HTTP/1.1\r\n\r\n")).ok());
  auto served = http_.Accept();
  ASSERT_TRUE(served.ok());
  // 28 is the length of the whole request, so the comparison also covers the bytes that sniffing
  // has already read.
  std::string got(28, '\0');
  ASSERT_TRUE(ReadFull(**served, {reinterpret_cast<uint8_t*>(got.data()), got.size()}).ok());
  EXPECT_EQ(got, "GET /index.html HTTP/1.1\r\n\r\n");
  (*served)->Close().IgnoreError();
}

TEST_F(SniffingPort, KeyedHeaderMessageReachesTheRouter) {
  auto c = *net::DialTCP(listener_->Addr(), std::chrono::seconds(5));
  auto w = *conn::NewMessageHeaderWriterFromBlock(kBlock, kSalt, c);
  message::Message m;
  m.Action = "POST";
  m.Path = "/device/checkAddr";
  ASSERT_TRUE(w->WriteMessage(m, 0).ok());
  ASSERT_TRUE(routed_.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(routed_path_, "/device/checkAddr");
}

TEST_F(SniffingPort, TlsClientHelloIsNotHttpAndIsClosed) {
  auto c = *net::DialTCP(listener_->Addr(), std::chrono::seconds(5));
  const uint8_t hello[] = {0x16, 0x03, 0x01, 0x00, 0xa5, 0x01, 0x00, 0x00, 0xa1, 0x03, 0x03};
  ASSERT_TRUE(c->Write(hello).ok());
  // Not HTTP: it goes to the message path, whose header read fails and closes it.
  c->SetReadDeadline(net::DeadlineIn(std::chrono::seconds(5))).IgnoreError();
  uint8_t b[1];
  auto n = c->Read(b);
  ASSERT_FALSE(n.ok());
  // A timeout would mean that the test's own 5-second deadline ran out with the connection still
  // open.
  EXPECT_FALSE(Is(n.error(), ErrTimeout));
  EXPECT_EQ(header_errors_.load(), 1);
}

TEST_F(SniffingPort, FiveBytesThenSilenceIsClosedAtTheSniffDeadline) {
  auto c = *net::DialTCP(listener_->Addr(), std::chrono::seconds(5));
  ASSERT_TRUE(c->Write(AsBytes("GET /")).ok());
  ASSERT_TRUE(closed_.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(sniff_errors_.load(), 1);
  c->SetReadDeadline(net::DeadlineIn(std::chrono::seconds(5))).IgnoreError();
  uint8_t b[1];
  EXPECT_FALSE(c->Read(b).ok());
}

}  // namespace
}  // namespace larimo::msgrouter
