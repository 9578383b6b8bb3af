// HTTP DNS against the stand-in service's endpoint: the fallback to the second endpoint,
// the hosts map, FixAddr's cache and its life; and the answer parser on its own.
#include "lib/httpdns/httpdns.h"

#include <gtest/gtest.h>

#include <set>

#include "base/net/tcp.h"
#include "testing/service/fixture.h"

namespace larimo::httpdns {
namespace {

// An address where nothing listens.
std::string DeadEndpoint() {
  auto l = net::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  std::string addr = (*l)->Addr();
  (void)(*l)->Close();
  return addr;
}

class HttpDns : public ::testing::Test {
 protected:
  void SetUp() override {
    service::ServiceOptions o;
    o.dnsNames = {{"api.larimo.test", "127.0.0.1"},
                  {"two.larimo.test", "10.0.0.1;10.0.0.2"},
                  {"v6.larimo.test", "::1"},
                  {"page.larimo.test", "<html>busy</html>"}};
    auto s = service::StartTestService(o);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ts_ = std::move(*s);
    Config c;
    c.endpoints = {DeadEndpoint(), ts_.service->DnsAddr()};
    c.hosts = {{"Hosts.Larimo.Test", "192.168.7.7"}, {"alias.larimo.test", "not-an-ip"}};
    c.clock = &clock_;
    Init(c);
  }
  void TearDown() override {
    Init({});
    if (ts_.service) ts_.service->Close();
  }
  size_t Asked() { return ts_.service->DnsQuestions().size(); }

  FakeClock clock_;
  service::TestService ts_;
};

TEST_F(HttpDns, FailedFirstEndpointFallsBackToTheOther) {
  // The first endpoint is picked at random: every pick must still resolve.
  for (int i = 0; i < 12; ++i) {
    auto ip = ResolveDNS("api.larimo.test");
    ASSERT_TRUE(ip.ok()) << ip.error().message();
    EXPECT_EQ(*ip, "127.0.0.1");
  }
  EXPECT_EQ(Asked(), 12u);
}

TEST_F(HttpDns, BothEndpointsDownFailsAndLeavesTheAddress) {
  Config c;
  c.endpoints = {DeadEndpoint(), DeadEndpoint()};
  c.clock = &clock_;
  Init(c);
  EXPECT_FALSE(ResolveDNS("api.larimo.test").ok());
  EXPECT_EQ(FixAddr("api.larimo.test:443"), "api.larimo.test:443");
}

TEST_F(HttpDns, HostsFileNamesNeedNoRequest) {
  EXPECT_EQ(*ResolveDNS("hosts.larimo.test"), "192.168.7.7");
  EXPECT_EQ(*ResolveDNS("HOSTS.larimo.test"), "192.168.7.7");
  EXPECT_EQ(*ResolveDNS("alias.larimo.test"), "not-an-ip");  // as written
  EXPECT_EQ(FixAddr("hosts.larimo.test:8080"), "192.168.7.7:8080");
  EXPECT_EQ(Asked(), 0u);
}

TEST_F(HttpDns, AnswersThatAreNotOneAddressAreRefused) {
  for (const char* name : {"page.larimo.test", "unknown.larimo.test"}) {
    auto ip = ResolveDNS(name);
    ASSERT_FALSE(ip.ok()) << name;
    EXPECT_TRUE(Is(ip.error(), ErrIpNotOk)) << ip.error().message();
  }
  // A name that cannot be a host name is never put in a request line.
  size_t before = Asked();
  for (const char* name : {"a b", "x\r\nHost: evil", "a/../b", ""}) {
    auto ip = ResolveDNS(name);
    ASSERT_FALSE(ip.ok());
    EXPECT_TRUE(Is(ip.error(), ErrBadName));
  }
  EXPECT_EQ(Asked(), before);
}

TEST_F(HttpDns, FixAddrRewritesAndCachesForFiveMinutes) {
  EXPECT_EQ(FixAddr("api.larimo.test:443"), "127.0.0.1:443");
  EXPECT_EQ(Asked(), 1u);
  clock_.Advance(kCacheLife - std::chrono::seconds(1));
  EXPECT_EQ(FixAddr("api.larimo.test:443"), "127.0.0.1:443");
  EXPECT_EQ(Asked(), 1u);
  // Another port is another entry.
  EXPECT_EQ(FixAddr("api.larimo.test:80"), "127.0.0.1:80");
  EXPECT_EQ(Asked(), 2u);
  // Exactly five minutes after the first answer it is no longer used.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(FixAddr("api.larimo.test:443"), "127.0.0.1:443");
  EXPECT_EQ(Asked(), 3u);
  EXPECT_EQ(FixAddr("v6.larimo.test:443"), "[::1]:443");
}

TEST_F(HttpDns, FixAddrLeavesWhatItCannotResolve) {
  for (const char* same : {"api.larimo.test", "10.1.2.3:80", "[::1]:443", "[fe80::1]:8896"}) {
    EXPECT_EQ(FixAddr(same), same);
  }
  EXPECT_EQ(Asked(), 0u);
  // A failed resolution is not cached: the next call asks again.
  EXPECT_EQ(FixAddr("unknown.larimo.test:443"), "unknown.larimo.test:443");
  EXPECT_EQ(FixAddr("unknown.larimo.test:443"), "unknown.larimo.test:443");
  EXPECT_EQ(Asked(), 2u);
}

TEST_F(HttpDns, DialGoesToTheResolvedAddress) {
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string port = (*l)->Addr().substr((*l)->Addr().rfind(':'));
  auto c = DialTimeout("tcp", "api.larimo.test" + port, std::chrono::seconds(5));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->RemoteAddr(), (*l)->Addr());
  EXPECT_FALSE(DialTimeout("udp", "api.larimo.test" + port, std::chrono::seconds(5)).ok());
  (void)(*c)->Close();
  (void)(*l)->Close();
}

TEST(HttpDnsAnswer, Parse) {
  struct Case {
    std::string_view body;
    const char* want;  // null: "ip not ok"
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"2001:db8::1", "2001:db8::1"},
      {"", nullptr},
      {"1.2.3.4\n", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"example.com", nullptr},
      {"[::1]", nullptr},
      {";", nullptr},
      {"1.2.3.4;1.2.3.4", "1.2.3.4"},
      {std::string_view("1.2.3.4\0junk", 12), nullptr},
      {std::string_view("::\0\x80\0\n::", 9), nullptr},
  };
  for (const Case& c : cases) {
    auto ip = ParseAnswer(c.body);
    if (c.want == nullptr) {
      ASSERT_FALSE(ip.ok()) << c.body;
      EXPECT_TRUE(Is(ip.error(), ErrIpNotOk));
    } else {
      ASSERT_TRUE(ip.ok()) << c.body;
      EXPECT_EQ(*ip, c.want);
    }
  }
  // Several addresses: each is picked now and then.
  std::set<std::string> seen;
  for (int i = 0; i < 200 && seen.size() < 2; ++i) {
    auto ip = ParseAnswer("10.0.0.1;10.0.0.2");
    ASSERT_TRUE(ip.ok());
    seen.insert(*ip);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
}

}  // namespace
}  // namespace larimo::httpdns
