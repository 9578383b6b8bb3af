// The forwarder path between two devices of one user in this process, through the stand-in
// service's forwarders, and streams moving from a forwarder link onto a direct one.
#include "testing/service/forwarder.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/net/addr.h"
#include "base/select.h"
#include "base/task.h"
#include "message/framing.h"
#include "testing/lab/inprocess.h"
#include "transport/client.h"
#include "transport/forwarder_path.h"
#include "transport/transport.h"

namespace larimo::transport {
namespace {

using service::ForwarderMode;

constexpr Duration kWait = std::chrono::seconds(10);
constexpr Duration kShortAnswer = std::chrono::milliseconds(800);

class Forwarders : public ::testing::Test {
 protected:
  void StartLab() {
    lab::InProcessOptions o;
    o.appOptions.transportOptions.linkAnswerTimeout = kShortAnswer;
    auto l = lab::InProcessLab::Start(o);
    ASSERT_TRUE(l.ok()) << l.error().message();
    lab_ = std::move(*l);
  }
  void TearDown() override {
    for (auto& f : forwarders_) f->Close();
    lab_.reset();
  }

  lab::InProcessDevice& A() { return lab_->Device(0); }
  lab::InProcessDevice& B() { return lab_->Device(1); }
  std::shared_ptr<Transport> TA() { return A().app->DeviceTransport(); }
  std::shared_ptr<Transport> TB() { return B().app->DeviceTransport(); }
  const std::string& Token() { return lab_->UserToken(); }

  // Starts forwarders of these modes and has the service list them in this order.
  void Offer(std::vector<ForwarderMode> modes) {
    std::vector<message::ForwarderInfo> list;
    for (ForwarderMode m : modes) {
      service::ForwarderOptions o;
      o.mode = m;
      auto keys = A().app->GetUserKey(Token());
      ASSERT_TRUE(keys.ok());
      o.transKey = [k = keys->transKey](const std::string&) { return k; };
      auto f = service::Forwarder::Start(o);
      ASSERT_TRUE(f.ok()) << f.error().message();
      list.push_back((*f)->Info());
      forwarders_.push_back(std::move(*f));
    }
    lab_->Service().service->SetForwarders("OK", list);
  }

  Result<net::ConnPtr> Open(uint32_t access) {
    return TA()->OpenStream(Context::Background(), Token(), B().deviceId, message::DeviceTypeUser,
                            access);
  }
  static message::EchoResponse Echo(Transport& t, const std::string& token, const net::ConnPtr& s) {
    message::EchoResponse resp;
    (void)s->SetDeadline(net::DeadlineIn(kWait));
    EXPECT_TRUE(message::PackConnMessage(*s, t.newMessage("/transport/echo", token)).ok());
    auto st = message::UnpackConnMessage(*s, resp);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return resp;
  }
  std::shared_ptr<transportClient> ClientA() {
    sync::ReadLock l(*TA()->mu);
    return TA()->clients.begin()->second;
  }
  // Polls `done` until it holds or kWait passed.
  static bool WaitFor(const std::function<bool()>& done) {
    MonoTime until = net::DeadlineIn(kWait);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      Select().After(std::chrono::milliseconds(10), [] {}).Run();
    }
    return true;
  }
  swapplexon::SwapListenerPtr ListenerOfB() {
    sync::ReadLock l(*TB()->mu);
    auto it = TB()->swapServers.find(Token() + ":" + B().deviceId);
    return it == TB()->swapServers.end() ? nullptr : it->second;
  }

  std::unique_ptr<lab::InProcessLab> lab_;
  std::vector<std::unique_ptr<service::Forwarder>> forwarders_;
};

// Which forwarder of the list carries the link, and how the others fail.
TEST_F(Forwarders, TheFirstThatWorksCarriesTheLink) {
  struct Case {
    std::string name;
    std::vector<ForwarderMode> modes;
    size_t used;  // index of the forwarder that pairs
  };
  const Case cases[] = {
      {"the first refuses the connection", {ForwarderMode::kRefuse, ForwarderMode::kPair}, 1},
      {"the far side answers busy", {ForwarderMode::kBusy, ForwarderMode::kPair}, 1},
      {"the far side never joins", {ForwarderMode::kNeverPair, ForwarderMode::kPair}, 1},
      {"the first works", {ForwarderMode::kPair, ForwarderMode::kPair}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartLab();
    Offer(c.modes);
    auto s = Open(message::AccessTypeP2PByForwarder);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(Echo(*TA(), Token(), *s).Status, "OK");
    EXPECT_NE(std::dynamic_pointer_cast<swapplexon::SwapConn>(*s), nullptr);
    for (size_t i = 0; i < forwarders_.size(); i++) {
      EXPECT_EQ(forwarders_[i]->Pairs(), i == c.used ? 1u : 0u) << i;
    }
    if (c.modes[0] != ForwarderMode::kRefuse) EXPECT_GE(forwarders_[0]->Registrations(), 1u);
    auto info = ClientA()->LinkStatus();
    ASSERT_EQ(info.Peers.size(), 1u);
    EXPECT_EQ(info.Peers[0].PeerType, 4);
    EXPECT_TRUE(info.Peers[0].Online);
    // The list stays cached for the next time.
    EXPECT_EQ(info.Forwarders.size(), c.modes.size());
    EXPECT_NE(ListenerOfB(), nullptr);
    TearDown();
    forwarders_.clear();
  }
}

// The service lists no forwarders, twice: both passes fail and nothing is stored.
TEST_F(Forwarders, TwoEmptyListsLeaveNoDialer) {
  StartLab();
  Offer({});
  auto s = Open(message::AccessTypeP2PByForwarder);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "peer not found");
  size_t fetched = 0;
  for (const auto& p : lab_->Service().service->TlsPaths()) {
    fetched += p == "/transport/fetchForwarders";
  }
  EXPECT_EQ(fetched, 2u);
  EXPECT_TRUE(ClientA()->LinkStatus().Peers.empty());
}

// A second link through a forwarder replaces the far side's listener and closes the first.
TEST_F(Forwarders, ANewerListenerReplacesTheOlder) {
  StartLab();
  Offer({ForwarderMode::kPair});
  auto s = Open(message::AccessTypeP2PByForwarder);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // B registers its listener once it has A's "OK".
  ASSERT_TRUE(WaitFor([&] { return ListenerOfB() != nullptr; }));
  auto first = ListenerOfB();
  (void)ClientA()->peerAt(4)->Close();
  // The handshake's mailbox may still hold the closed dialer: a request that meets it fails,
  // and the next one races again (more than once when the machine is busy).
  auto again = Open(message::AccessTypeP2PByForwarder);
  for (int i = 0; i < 4 && !again.ok(); ++i) again = Open(message::AccessTypeP2PByForwarder);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(Echo(*TA(), Token(), *again).Status, "OK");
  ASSERT_TRUE(WaitFor([&] { return ListenerOfB() != first; }));
  auto second = ListenerOfB();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->IsClosed());
  EXPECT_EQ(forwarders_[0]->Pairs(), 2u);
}

// A download from B starts through the forwarder; a LAN link comes up meanwhile and the
// stream moves onto it, arriving whole and in order; later streams go direct.
TEST_F(Forwarders, ADownloadMovesOntoTheDirectLink) {
  StartLab();
  Offer({ForwarderMode::kPair});
  constexpr size_t kTotal = 16 << 20;
  constexpr size_t kChunk = 64 << 10;
  auto byteAt = [](size_t i) { return static_cast<uint8_t>(i * 13 + (i >> 12)); };
  B().app->GetP2PRouter()->Handle("POST", "/test/download",
                                  [&](const ContextPtr&, const message::Message&,
                                      const net::ConnPtr& c, const msgrouter::Params&) -> Status {
                                    std::vector<uint8_t> chunk(kChunk);
                                    for (size_t off = 0; off < kTotal; off += kChunk) {
                                      for (size_t i = 0; i < kChunk; i++)
                                        chunk[i] = byteAt(off + i);
                                      if (Status st = c->Write(chunk); !st.ok()) return st;
                                    }
                                    return c->Close();
                                  });
  auto s = Open(message::AccessTypeP2PByForwarder);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto relayed = std::dynamic_pointer_cast<swapplexon::SwapConn>(*s);
  ASSERT_NE(relayed, nullptr);
  ASSERT_TRUE(message::PackConnMessage(**s, TA()->newMessage("/test/download", Token())).ok());

  std::vector<uint8_t> buf(64 << 10);
  size_t got = 0;
  bool ordered = true;
  (void)(*s)->SetReadDeadline(net::DeadlineIn(4 * kWait));
  auto readSome = [&](size_t until) {
    while (got < until) {
      auto r = (*s)->Read(buf);
      if (!r.ok()) return r.error();
      for (size_t i = 0; i < *r; i++) ordered = ordered && buf[i] == byteAt(got + i);
      got += *r;
    }
    return Error();
  };
  (void)readSome(kTotal / 8);
  // A LAN link: storing it moves the relayed streams.
  auto direct = Open(message::AccessTypeLocalToRemoteByInnerTcp);
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  (void)(*direct)->Close();
  // The race that stored the LAN link moves the streams right after.
  EXPECT_TRUE(WaitFor([&] { return relayed->IsSwapped(); }));
  Error end = readSome(kTotal + 1);
  EXPECT_TRUE(Is(end, ErrEOF)) << end.message();
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(ordered);
  // Streams asked of the forwarder's dialer now go direct.
  auto later = ClientA()->peerAt(4)->OpenStream();
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(std::dynamic_pointer_cast<swapplexon::SwapConn>(*later), nullptr);
  EXPECT_EQ(Echo(*TA(), Token(), *later).Status, "OK");
}

// Swap requests are honoured only on a direct link, from its own user, for its own name.
TEST_F(Forwarders, SwapRequestsOutsideTheirLinkAreRefused) {
  StartLab();
  struct Case {
    std::string name;
    uint32_t access;  // the stream that carries the request
    std::string listener;
  };
  const std::string own = Token() + ":" + B().deviceId;
  const Case cases[] = {
      {"through the server relay", message::kAccessLanRelayFirst, own},
      {"another device's name", message::AccessTypeLocalToRemoteByInnerTcp,
       Token() + ":" + A().deviceId},
      {"a listener that does not exist", message::AccessTypeLocalToRemoteByInnerTcp, own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Open(c.access);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(message::PackConnMessage(**s, TA()->newMessage(kSwapClientPath, Token())).ok());
    message::SwapClientRequest req;
    req.Id = 1;
    req.Name = c.listener;
    ASSERT_TRUE(message::PackConnMessage(**s, req).ok());
    // Refused: the replacement is closed unread.
    (void)(*s)->SetReadDeadline(net::DeadlineIn(kWait));
    uint8_t b[1];
    auto r = (*s)->Read(b);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(Is(r.error(), ErrTimeout));
  }
}

TEST(RegistId, LettersHyphenUuid) {
  for (int i = 0; i < 200; i++) {
    auto id = NewRegistId();
    ASSERT_TRUE(id.ok());
    SCOPED_TRACE(*id);
    // 8 to 23 letters, "-" and 36 characters.
    ASSERT_GE(id->size(), 45u);
    ASSERT_LE(id->size(), 60u);
    size_t dash = id->size() - 37;
    EXPECT_EQ((*id)[dash], '-');
    for (size_t j = 0; j < dash; j++) EXPECT_TRUE(std::isalpha(static_cast<uint8_t>((*id)[j])));
    EXPECT_EQ((*id)[dash + 15], '4');
  }
}

}  // namespace
}  // namespace larimo::transport
