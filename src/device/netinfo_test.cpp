// The decisions of network discovery as tables, and the address check's request.
#include "device/netinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/mocks.h"
#include "message/session.h"

namespace larimo::device {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

TEST(ParseGetIpAnswer, Table) {
  struct Row {
    int status;
    std::string body;
    std::string want;  // the IP, or the error text
    bool ok;
  };
  // The first and third rows differ in where the blank sits: a leading one is trimmed, while one
  // before the line feed is shielded by it and survives.
  const Row rows[] = {
      {200, " 192.0.2.4\n", "192.0.2.4", true},
      {200, "2001:db8::5", "2001:db8::5", true},
      {200, "192.0.2.4 \n", "ip parse failed:192.0.2.4 $", false},  // blanks go first
      {200, "not an ip", "ip parse failed:not an ip$", false},
      {404, "192.0.2.4", "got ip failed", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body);
    auto got = ParseGetIpAnswer(r.status, r.body);
    // An assertion rather than an expectation, because the next line reads either the value or the
    // error and needs to know which is there.
    ASSERT_EQ(got.ok(), r.ok);
    EXPECT_EQ(r.ok ? *got : got.error().message(), r.want);
  }
}

TEST(ChooseExternalAddr, Table) {
  struct Row {
    std::string external;
    std::string current;
    std::vector<nat::Address> addrs;
    std::string want;
    bool update;
  };
  // In the first row the private address is passed over and the second matches the external IP;
  // the current address is empty, so it counts as an update. The second row has no external IP, so
  // the later of two public addresses is chosen.
  const Row rows[] = {
      {"203.0.113.5",
       "",
       {{"192.168.1.2", 1234}, {"203.0.113.5", 40000}},
       "203.0.113.5:40000",
       true},
      {"", "", {{"203.0.113.9", 1000}, {"198.51.100.4", 2000}}, "198.51.100.4:2000", true},
      // The proven address again: checked all the same, without an update.
      {"203.0.113.5", "203.0.113.5:40000", {{"203.0.113.5", 40000}}, "203.0.113.5:40000", false},
      // Private and unknown IPs are never candidates.
      {"", "", {{"10.0.0.1", 1}, {"", 2}, {"172.16.0.1", 3}}, "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    const auto c = ChooseExternalAddr(r.external, r.current, r.addrs);
    EXPECT_EQ(c.addr, r.want);
    EXPECT_EQ(c.update, r.update);
  }
}

TEST(CheckExternalTcpAddr, AsksTheServiceAndReadsItsStatus) {
  NiceMock<api::MockApp> app;
  ON_CALL(app, DeviceId()).WillByDefault(Return("DEV00001"));
  ON_CALL(app, GetVersion()).WillByDefault(Return("1.2.3"));
  std::string status = "OK";
  message::Message seen;
  message::CheckExternalAddr asked;
  // The fake service keeps the header and body for the checks below and answers with whatever
  // status holds at the time of the call.
  ON_CALL(app, TlsRequest(_, _, _))
      .WillByDefault([&](const message::Message& h, const message::MessageBody& req,
                         message::MessageBody* resp) -> Status {
        seen = h;
        asked = dynamic_cast<const message::CheckExternalAddr&>(req);
        dynamic_cast<message::CheckExternalAddr*>(resp)->Status = status;
        return Ok();
      });
  ASSERT_TRUE(CheckExternalTcpAddr(app, "203.0.113.5:40000").ok());
  EXPECT_EQ(seen.Path, "/device/checkAddr");
  EXPECT_EQ(seen.Action, "POST");
  EXPECT_EQ(seen.Version, "1.2.3");
  // The request names no user.
  EXPECT_EQ(seen.FromUser, "");
  EXPECT_EQ(asked.DeviceId, "DEV00001");
  EXPECT_EQ(asked.NewAddr, "203.0.113.5:40000");
  // The fake captured this variable by reference, so the same setup now answers with a failure,
  // whose text must come back as the error message.
  status = "connect failed";
  auto st = CheckExternalTcpAddr(app, "203.0.113.5:40000");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "connect failed");
}

}  // namespace
}  // namespace larimo::device
