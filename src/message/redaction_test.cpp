// The text form of every record goes to logs: filled with marker secrets wherever a token,
// key or credential can sit, no record may show one.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "message/msg.h"
#include "message/session.h"
#include "message/transport.h"
#include "message/user_records.h"

namespace larimo::message {
namespace {

// The tests search for this prefix, not for the whole secret, so a text that cuts a secret short
// but shows its first six characters fails too.
constexpr std::string_view kMarker = "SECRET";
const std::string kSecret = "SECRET-0123456789abcdef";  // as a token or key would look

// Shared by the rows for DeviceUser and for the response that nests it, so a credential added to
// the record needs to be filled in just once, here.
DeviceUser FilledUser() {
  DeviceUser u;
  u.UserId = 7;
  u.UserToken = kSecret;
  u.UserAddr = "plain.example:443";
  // The padding brings the key to 63 characters, so a long value is tried as well as the short
  // ones.
  u.TransKey = kSecret + std::string(40, 'k');
  u.DeviceToken = kSecret;
  u.DeviceHash = kSecret;
  u.RootPaths["plain"] = DeviceRoot{};
  // The root is filled so that the text also goes through a nested map value while credentials
  // surround it.
  u.RootPaths["plain"]->AbsPath = "/plain";
  return u;
}

ForwarderInfo FilledForwarder() {
  ForwarderInfo f;
  f.ServerAddr = "plain:1";
  f.ServerKey = kSecret;
  return f;
}

struct Case {
  const char* record;
  // The text is made when the test calls this, not when the table is built, so a failure falls
  // under the trace of its record.
  std::function<std::string()> text;
  bool has_secret;  // false: the record holds none, the row shows it prints its fields
};

// One row per record, kept by hand; a record without a row is not checked. Values that may be
// shown contain "plain", and secrets contain the marker. In rows with has_secret set the plain
// values are not looked for, so they do not prove that those fields print.
const Case kCases[] = {
    {"Message",
     [] {
       Message m;
       m.Path = "/plain";
       m.FromUser = kSecret;
       m.AccessToken = kSecret;
       m.Extra["targetAddr"] = "plain:2";
       // The secret sits inside a JSON text, so hiding it depends on the parameter's name and not
       // on what the value looks like.
       m.Extra["bisynchost"] = R"({"userToken":")" + kSecret + R"(","toRoot":"share"})";
       // A name with no meaning to the redactor: parameters must be hidden unless their name is
       // known to be harmless, and this line fails if that default is turned round.
       m.Extra["anything"] = kSecret;
       return m.String();
     },
     true},
    {"DeviceRoot",
     [] {
       DeviceRoot r;
       r.Name = "plain";
       return r.String();
     },
     false},
    {"DeviceUser", [] { return FilledUser().String(); }, true},
    {"ProductChannel",
     [] {
       ProductChannel c;
       c.Channel = "plain";
       c.Param["k"] = "plain";
       return c.String();
     },
     false},
    {"DeviceRegistRequest",
     [] {
       DeviceRegistRequest r;
       r.DeviceId = "plain";
       r.AuthCode = kSecret;
       return r.String();
     },
     true},
    {"DeviceRegistResponse",
     [] {
       DeviceRegistResponse r;
       r.ServerKey = kSecret;
       r.ExternalIpv4 = "plain";
       // Two users, so that a redaction applied to just the first element of a list would be
       // noticed.
       r.DeviceUsers = {FilledUser(), FilledUser()};
       return r.String();
     },
     true},
    {"DeviceUserUpdate",
     [] {
       DeviceUserUpdate u;
       u.UserToken = kSecret;
       u.UserAddr = "plain";
       return u.String();
     },
     true},
    {"DeviceUpdateRequest",
     [] {
       DeviceUpdateRequest r;
       r.DeviceId = "plain";
       r.AuthCode = kSecret;
       // The update list is filled through the reference that emplace_back returns; the token is
       // one level below the request's own AuthCode, and both must be hidden.
       r.UserUpdate.emplace_back().UserToken = kSecret;
       return r.String();
     },
     true},
    {"DeviceUpdateResponse",
     [] {
       DeviceUpdateResponse r;
       r.Status = "plain";
       return r.String();
     },
     false},
    {"UserSessionCreateRequest",
     [] {
       UserSessionCreateRequest r;
       // The user field is treated as a credential here although its name does not say so; the
       // same holds for User and DeviceSerial in the connect request below.
       r.User = kSecret;
       r.Url = "tcp://__plain";
       return r.String();
     },
     true},
    {"UserSessionCreateResponse",
     [] {
       UserSessionCreateResponse r;
       r.Url = "tcp://__plain";
       return r.String();
     },
     false},
    {"NetDeviceConnectRequest",
     [] {
       NetDeviceConnectRequest r;
       r.Version = "plain";
       r.User = kSecret;
       r.DeviceSerial = kSecret;
       return r.String();
     },
     true},
    {"NetDeviceConnectResponse",
     [] {
       NetDeviceConnectResponse r;
       r.ServerKey = kSecret;
       r.TransKey = kSecret;
       return r.String();
     },
     true},
    {"TargetDeviceData",
     [] {
       TargetDeviceData t;
       t.DeviceId = "plain";
       return t.String();
     },
     false},
    {"UserRecentAction",
     [] {
       UserRecentAction a;
       a.RelPath = "plain";
       return a.String();
     },
     false},
    {"CheckExternalAddr",
     [] {
       CheckExternalAddr c;
       c.NewAddr = "plain";
       return c.String();
     },
     false},
    {"DeviceDiscovered",
     [] {
       DeviceDiscovered d;
       d.DeviceId = "plain";
       return d.String();
     },
     false},
    {"SendSmsCode",
     [] {
       SendSmsCode s;
       s.Action = "plain";
       return s.String();
     },
     false},
    {"UserMessageNotify",
     [] {
       UserMessageNotify n;
       n.MessageType = "plain";
       return n.String();
     },
     false},
    {"BisyncHostEncoder",
     [] {
       BisyncHostEncoder b;
       b.UserToken = kSecret;
       b.ToRoot = "plain";
       return b.String();
     },
     true},
    {"EchoResponse",
     [] {
       EchoResponse e;
       e.Status = "plain";
       return e.String();
     },
     false},
    {"PingRequest",
     [] {
       PingRequest p;
       p.TargetAddr = "plain";
       return p.String();
     },
     false},
    {"NetInfo",
     [] {
       NetInfo n;
       n.LocalIpv4 = "plain";
       return n.String();
     },
     false},
    {"NatConnectedResponse",
     [] {
       NatConnectedResponse n;
       n.Status = "plain";
       return n.String();
     },
     false},
    {"UdpCandicate",
     [] {
       UdpCandicate u;
       u.Json = "[plain]";
       return u.String();
     },
     false},
    {"FetchForwarderRequest",
     [] {
       FetchForwarderRequest f;
       f.FromDeviceId = "plain";
       return f.String();
     },
     false},
    {"ForwarderInfo", [] { return FilledForwarder().String(); }, true},
    {"FetchForwarderResponse",
     [] {
       FetchForwarderResponse f;
       f.Forwarders = {FilledForwarder()};
       return f.String();
     },
     true},
    {"ForwarderRegistRequest",
     [] {
       ForwarderRegistRequest r;
       r.FromDevice = "plain";
       return r.String();
     },
     false},
    {"ForwarderRegistResponse",
     [] {
       ForwarderRegistResponse r;
       r.Status = "plain";
       return r.String();
     },
     false},
    {"ForwarderOverTcp",
     [] {
       ForwarderOverTcp o;
       // The key is reached through an optional record here, where FetchForwarderResponse reaches
       // it through a list.
       o.Forwarder = FilledForwarder();
       return o.String();
     },
     true},
    {"ForwarderConnect",
     [] {
       ForwarderConnect c;
       // The name joins a token and a device part with a colon, so a field that looks like a plain
       // label still needs redaction.
       c.Name = kSecret + ":plain";
       return c.String();
     },
     true},
    {"ForwarderConnectResponse",
     [] {
       ForwarderConnectResponse r;
       r.Status = "plain";
       r.ForwarderKey = kSecret;
       return r.String();
     },
     true},
    {"ForwarderKeepalive",
     [] {
       ForwarderKeepalive k;
       k.Status = "plain";
       return k.String();
     },
     false},
    {"SwapClientRequest",
     [] {
       SwapClientRequest s;
       s.Id = 3;
       s.Name = kSecret + ":plainDevice";
       return s.String();
     },
     true},
    {"UserDevice",
     [] {
       UserDevice d;
       d.DeviceId = "plain";
       d.DeviceToken = kSecret;
       d.DeviceHash = kSecret;
       return d.String();
     },
     true},
};

TEST(Redaction, NoRecordShowsASecretInItsTextForm) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.record);
    const std::string text = c.text();
    // This check alone would pass for an empty text, which is why the next one asks for something
    // that must be there.
    EXPECT_EQ(text.find(kMarker), std::string::npos) << text;
    // Secrets show as set; records without any still print their fields.
    const std::string_view shown = c.has_secret ? "[redacted]" : "plain";
    EXPECT_NE(text.find(shown), std::string::npos) << text;
  }
}

TEST(Redaction, RouteParametersAndSessionKeysKeepWhatIsNoSecret) {
  Message m;
  m.Extra["targetDeviceId"] = "D1";
  m.Extra["bisynchost"] = "{}";
  // An empty value has nothing to hide and prints as empty, even under a name that is not on the
  // list of harmless ones; a log can so tell unset from hidden.
  m.Extra["empty"] = "";
  // The map sorts its keys, so the order is bisynchost, empty, targetDeviceId, whatever the order
  // of assignment.
  EXPECT_EQ(m.String(),
            "extra:<key:\"bisynchost\" value:\"[redacted]\" > "
            "extra:<key:\"empty\" value:\"\" > "
            "extra:<key:\"targetDeviceId\" value:\"D1\" > ");
  SwapClientRequest s;
  s.Id = 3;
  s.Name = "token:D2";
  // Only the part before the colon is hidden; the device stays readable, which keeps the log line
  // useful.
  EXPECT_EQ(s.String(), "id:3 name:\"[redacted]:D2\" ");
  // Without a colon nothing marks where a token ends, so the whole name is hidden.
  s.Name = "no-colon";
  EXPECT_EQ(s.String(), "id:3 name:\"[redacted]\" ");
}

}  // namespace
}  // namespace larimo::message
