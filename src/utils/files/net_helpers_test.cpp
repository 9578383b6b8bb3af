/*
 * Checks the address helpers and the idle time-out without leaving the machine. The DDNS test runs
 * a local HTTP server in its own task and changes the answer between requests; the time-out test
 * uses an in-memory pipe.
 */
#include "utils/files/net_helpers.h"

#include <gtest/gtest.h>

#include "base/net/pipe.h"
#include "base/net/tcp.h"
#include "base/task.h"
#include "lib/http/server.h"

namespace larimo::utils {
namespace {

TEST(IsPrivateIP, Table) {
  struct Case {
    std::string_view ip;
    bool priv;
  };
  const Case kCases[] = {
      {"10.1.2.3", true},        {"172.31.255.255", true}, {"172.32.0.1", false},
      {"172.15.0.1", false},     {"192.168.1.1", true},    {"192.169.1.1", false},
      {"127.0.0.1", true},       {"8.8.8.8", false},       {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false}, {"fe80::1", false},       {"::1", false},
      {"not an ip", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IsPrivateIP(c.ip), c.priv);
  }
}

TEST(GetOutboundIP, LoopbackResolverGivesLoopback) {
  // Nothing has to listen on this port, because the UDP connect sends no datagram.
  auto ip = GetOutboundIP("127.0.0.1:53");
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ(*ip, "127.0.0.1");
  EXPECT_FALSE(GetOutboundIP("resolver.example:53").ok());
}

TEST(GetDDNSIP, Bodies) {
  std::string body;
  int status = 200;
  // The handler holds body and status by reference, so assigning them below sets the next answer.
  http::Server server([&](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(status);
    (void)w.Write(AsBytes(body));
  });
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string url = "http://" + (*l)->Addr() + "/ip";
  Go("test-ddns", [&server, l = *l] { (void)server.Serve(l); });
  http::CurlOptions opts;
  opts.http2 = false;
  http::CurlClient client(opts);

  body = "1.2.3.4\n";
  auto ip = GetDDNSIP(client, url);
  ASSERT_TRUE(ip.ok()) << ip.error().message();
  EXPECT_EQ(*ip, "1.2.3.4");

  body = "1.2.3.4 \n";
  // The blank before the line feed survives trimming, and the $ in the message makes it visible.
  ip = GetDDNSIP(client, url);
  ASSERT_FALSE(ip.ok());
  EXPECT_EQ(ip.error().message(), "ip parse failed:1.2.3.4 $");

  // The body is still the bad one, so this message shows that the status is checked first.
  status = 500;
  ip = GetDDNSIP(client, url);
  ASSERT_FALSE(ip.ok());
  EXPECT_EQ(ip.error().message(), "got ip failed");
  (void)server.Close();
  // The server and its task must be gone before the test ends, since the handler refers to its
  // locals.
  EXPECT_TRUE(server.WaitIdle(std::chrono::seconds(5)));
  EXPECT_TRUE(WaitTasksGone("test-ddns", std::chrono::seconds(5)));
}

TEST(IdleConn, ReadTimesOutWhenIdle) {
  auto [a, b] = net::Pipe();
  auto idle = NewIdleConn(a, 1, 0);
  uint8_t buf[4];
  auto n = idle->Read(MutableBytes(buf));
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), ErrTimeout)) << n.error().message();
  // A time-out does not end the connection: the next read sets a new deadline and gets the data.
  ASSERT_TRUE(b->Write(AsBytes("hi")).ok());
  n = idle->Read(MutableBytes(buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
}

}  // namespace
}  // namespace larimo::utils
