// The UPnP client against the router stand-in on loopback: search, description, SOAP bytes,
// the 725 retry; and the pure texts and parsers as tables.
#include "lib/upnp/upnp.h"

#include <gtest/gtest.h>

#include "testing/netlab/router.h"

namespace larimo::upnp {
namespace {

using namespace std::chrono_literals;

// Checks the client in two stages. The first cases feed fixed strings to the pure builders and
// parsers and compare the results with written-out values, with no network. The StandInTest cases
// then run searches, description fetches and SOAP calls against a router on loopback, and look at
// both the client's results and what the router recorded. Some of these build their expected text
// with the same pure builders, so the second stage leans on the first: when an exact-bytes case
// fails, start there. Table cases name the failing row through SCOPED_TRACE.
TEST(SearchRequest, ExactBytes) {
  EXPECT_EQ(SearchRequest(kIGDv1.root, 10s),
            "M-SEARCH * HTTP/1.1\r\n"
            "HOST: 239.255.255.250:1900\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            "MAN: \"ssdp:discover\"\r\n"
            "MX: 10\r\n"
            "USER-AGENT: larimo/1.0\r\n"
            "\r\n");
  // MX is whole seconds, cut down.
  EXPECT_NE(SearchRequest(kIGDv2.root, 2500ms).find("\r\nMX: 2\r\n"), std::string::npos);
}

// The second row has its header names in lower case and a USN without "uuid:" or "::", which is
// kept whole as "77". The three rows with an error text each break one thing, so each message
// points at one check.
TEST(ParseSearchAnswer, Table) {
  const std::string type(kIGDv1.root);
  struct Row {
    std::string answer;
    std::string err;  // "" for success
    bool unsupported;
    std::string uuid;
  };
  const Row rows[] = {
      {"HTTP/1.1 200 OK\r\nST: " + type + "\r\nUSN: uuid:1234::" + type +
           "\r\nLocation: http://10.1.0.1:5000/rootDesc.xml\r\n\r\n",
       "", false, "1234"},
      {"HTTP/1.1 200 OK\r\nst: " + type + "\r\nusn: 77\r\nlocation: http://h/x\r\n\r\n", "", false,
       "77"},
      {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nUSN: uuid:1\r\nLocation: http://h/\r\n\r\n",
       "Unsupported UPnP device of type upnp:rootdevice", true, ""},
      {"HTTP/1.1 200 OK\r\nST: " + type + "\r\nUSN: uuid:1\r\n\r\n",
       "invalid IGD response: no location specified", false, ""},
      {"HTTP/1.1 200 OK\r\nST: " + type + "\r\nLocation: http://h/\r\n\r\n",
       "invalid IGD response: USN not specified", false, ""},
      {"garbage", "?", false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.answer);
    bool unsupported = false;
    auto a = ParseSearchAnswer(type, AsBytes(r.answer), &unsupported);
    EXPECT_EQ(unsupported, r.unsupported);
    if (r.err.empty()) {
      ASSERT_TRUE(a.ok()) << a.error().message();
      EXPECT_EQ(a->uuid, r.uuid);
    } else {
      ASSERT_FALSE(a.ok());
      // "?" stands for any error: the garbage row fails inside the HTTP reader, whose wording is
      // not pinned here.
      if (r.err != "?") {
        EXPECT_EQ(a.error().message(), r.err);
      }
    }
  }
}

// The absolute URL row names another host and port, yet the result keeps those of the location and
// takes only path and query. The last two rows do not parse, one for its escape and one for its
// blank, and give the location back.
TEST(ResolveControlURL, Table) {
  const std::string loc = "http://10.1.0.1:5000/rootDesc.xml";
  const std::pair<std::string, std::string> rows[] = {
      {"ctl/IPConn", "http://10.1.0.1:5000/rootDesc.xmlctl/IPConn"},
      {"/ctl/IPConn", "http://10.1.0.1:5000/ctl/IPConn"},
      {"/ctl?a=1", "http://10.1.0.1:5000/ctl?a=1"},
      {"http://192.0.2.9:80/upnp/ctl?x", "http://10.1.0.1:5000/upnp/ctl?x"},
      {"", "http://10.1.0.1:5000/rootDesc.xml"},
      {"bad%zz", loc},
      {"a b", loc},
  };
  for (const auto& [ctl, want] : rows) {
    SCOPED_TRACE(ctl);
    EXPECT_EQ(ResolveControlURL(loc, ctl), want);
  }
  // The location's query q=1 must vanish even though the control URL brings none to replace it.
  EXPECT_EQ(ResolveControlURL("http://h:1/d.xml?q=1", "c"), "http://h:1/d.xmlc");
}

TEST(Soap, ExactEnvelopeAndBodies) {
  const std::string urn(kIGDv1.services[0]);
  EXPECT_EQ(SoapEnvelope("B"),
            "<?xml version=\"1.0\" ?>\n"
            "\t<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
            "\t<s:Body>B</s:Body>\n"
            "\t</s:Envelope>\n");
  // Two different port numbers make a swap visible: 40000 must land in NewExternalPort and 8896 in
  // NewInternalPort.
  EXPECT_EQ(AddPortMappingBody(urn, 40000, "TCP", 8896, "10.1.0.2", "quarnex-40000", 3600),
            "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "\n\t<NewRemoteHost></NewRemoteHost>"
            "\n\t<NewExternalPort>40000</NewExternalPort>"
            "\n\t<NewProtocol>TCP</NewProtocol>"
            "\n\t<NewInternalPort>8896</NewInternalPort>"
            "\n\t<NewInternalClient>10.1.0.2</NewInternalClient>"
            "\n\t<NewEnabled>1</NewEnabled>"
            "\n\t<NewPortMappingDescription>quarnex-40000</NewPortMappingDescription>"
            "\n\t<NewLeaseDuration>3600</NewLeaseDuration>"
            "\n\t</u:AddPortMapping>");
  EXPECT_EQ(GetExternalIPAddressBody(urn),
            "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "\n\t</u:GetExternalIPAddress>");
  EXPECT_EQ(DeletePortMappingBody(urn, 40000, "TCP"),
            "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "\n\t<NewRemoteHost></NewRemoteHost>"
            "\n\t<NewExternalPort>40000</NewExternalPort>"
            "\n\t<NewProtocol>TCP</NewProtocol>"
            "\n\t</u:DeletePortMapping>");
}

TEST(Answers, ErrorAndExternalAddress) {
  auto e = ParseErrorAnswer(
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"x\"><s:Body><s:Fault><detail>"
      "<UPnPError><errorCode>725</errorCode><errorDescription>OnlyPermanentLeasesSupported"
      "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->errorCode, 725);
  EXPECT_EQ(e->errorDescription, "OnlyPermanentLeasesSupported");
  EXPECT_FALSE(ParseErrorAnswer("").ok());
  // The root is named "a" and the code is still reached, since only names below the root are
  // compared; "7x" then fails because just one of its two characters was read as a number.
  EXPECT_FALSE(ParseErrorAnswer("<a><Body><Fault><detail><UPnPError><errorCode>7x"
                                "</errorCode></UPnPError></detail></Fault></Body></a>")
                   .ok());
  auto ip = ParseExternalIPAnswer(
      "<s:Envelope xmlns:s=\"x\"><s:Body><u:GetExternalIPAddressResponse xmlns:u=\"y\">"
      "<NewExternalIPAddress>203.0.113.11</NewExternalIPAddress>"
      "</u:GetExternalIPAddressResponse></s:Body></s:Envelope>");
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ(*ip, "203.0.113.11");
  // A document type is skipped, never read: no entity it declares is expanded.
  auto dtd = ParseExternalIPAnswer(
      "<!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><s:Envelope xmlns:s=\"x\">"
      "<s:Body><GetExternalIPAddressResponse><NewExternalIPAddress>&x;</NewExternalIPAddress>"
      "</GetExternalIPAddressResponse></s:Body></s:Envelope>");
  ASSERT_TRUE(dtd.ok());
  // The named file normally has a line starting with "root:", so that text in the answer would
  // show the entity had been read.
  EXPECT_EQ(dtd->find("root:"), std::string::npos);
}

// The second row has the right root type and no devices below it, and succeeds with zero services.
// The third does have a matching service, but its controlURL is empty, and that is an error.
TEST(ServicesOf, DescriptionFaults) {
  const std::string loc = "http://10.1.0.1:5000/d.xml";
  struct Row {
    std::string xml;
    std::string err;  // "" when services are found
    size_t services;
  };
  const std::string v1(kIGDv1.root), wan(kIGDv1.wanDevice), con(kIGDv1.connectionDevice),
      svc(kIGDv1.services[0]), ppp(kIGDv1.services[1]);
  auto doc = [](const std::string& inner) { return "<root><device>" + inner + "</device></root>"; };
  const Row rows[] = {
      {doc("<deviceType>urn:other</deviceType>"),
       "[" + loc + "] Malformed root device description: not an InternetGatewayDevice.", 0},
      {doc("<deviceType>" + v1 + "</deviceType>"), "", 0},
      {doc("<deviceType>" + v1 + "</deviceType><deviceList><device><deviceType>" + wan +
           "</deviceType><deviceList><device><deviceType>" + con +
           "</deviceType><serviceList><service><serviceType>" + svc +
           "</serviceType><controlURL></controlURL></service></serviceList></device>"
           "</deviceList></device></deviceList>"),
       "[" + loc + "] Malformed device description: no compatible service descriptions found.", 0},
      {doc("<deviceType>" + v1 + "</deviceType><deviceList><device><deviceType>" + wan +
           "</deviceType><friendlyName>W</friendlyName><deviceList><device><deviceType>" + con +
           "</deviceType><serviceList><service><serviceType>" + ppp +
           "</serviceType><serviceId>P</serviceId><controlURL>/p</controlURL></service>"
           "<service><serviceType>" +
           svc +
           "</serviceType><serviceId>I</serviceId><controlURL>/i</controlURL></service>"
           "</serviceList></device></deviceList></device></deviceList>"),
       "", 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.xml);
    auto root = ParseDescription(r.xml);
    ASSERT_TRUE(root.ok());
    auto s = ServicesOf("u", "10.1.0.2", loc, *root);
    if (!r.err.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), r.err);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_EQ(s->size(), r.services);
    if (r.services == 2) {
      // The IP connection service comes first, whatever the document order.
      EXPECT_EQ((*s)[0]->URN, svc);
      EXPECT_EQ((*s)[0]->URL, "http://10.1.0.1:5000/i");
      // The ID joins UUID, friendly name, service ID, URN and URL with slashes. "W" is the
      // WANDevice's name; the connection device below it has none in this row.
      EXPECT_EQ((*s)[0]->ID(), "u/W/I/" + svc + "/http://10.1.0.1:5000/i");
      EXPECT_EQ((*s)[1]->URN, ppp);
    }
  }
}

// gtest builds a new fixture object for each test, so recorded calls, leases and scripted faults
// do not leak from one test to the next.
class StandInTest : public testing::Test {
 protected:
  void SetUp() override {
    auto r = netlab::RouterStandIn::Start({});
    ASSERT_TRUE(r.ok()) << r.error().message();
    router_ = std::move(*r);
  }

  // The services one search on loopback finds.
  std::vector<IGDServicePtr> SearchOnce(std::string_view type, Duration limit = 1s) {
    // The callback writes to this local by reference, so it must not be called once Search has
    // returned.
    std::vector<IGDServicePtr> out;
    Search("lo", 0, type, limit, router_->SsdpAddr(), [&](IGDServicePtr s) { out.push_back(s); });
    return out;
  }

  std::string Answer(std::string_view st) {
    return fmt::format("HTTP/1.1 200 OK\r\nST: {}\r\nUSN: uuid:abc::{}\r\nLOCATION: {}\r\n\r\n", st,
                       st, router_->Location());
  }

  std::unique_ptr<netlab::RouterStandIn> router_;
};

TEST_F(StandInTest, SearchFindsTheServiceAndMaps) {
  auto found = SearchOnce(kIGDv1.root);
  ASSERT_EQ(found.size(), 1u);
  auto svc = found[0];
  EXPECT_EQ(svc->URN, kIGDv1.services[0]);
  EXPECT_EQ(svc->LocalIP, "127.0.0.1");
  // SearchOnce defaults to a limit of 1s, hence the same duration here: MX is part of the compared
  // bytes.
  EXPECT_EQ(router_->SearchRequests().at(0), SearchRequest(kIGDv1.root, 1s));

  // Internal port first, external second, the reverse of AddPortMappingBody; 60min becomes 3600
  // seconds in the body.
  auto port = svc->AddPortMapping("TCP", 8896, 40000, "quarnex-40000", 60min);
  ASSERT_TRUE(port.ok()) << port.error().message();
  EXPECT_EQ(*port, 40000);
  auto ip = svc->GetExternalIPAddress();
  ASSERT_TRUE(ip.ok()) << ip.error().message();
  EXPECT_EQ(*ip, "203.0.113.11");

  auto calls = router_->SoapCalls();
  // One call for the mapping and one for the address, in that order; reading calls[0] below relies
  // on it.
  ASSERT_EQ(calls.size(), 2u);
  const auto& add = calls[0];
  EXPECT_EQ(add.path, "/ctl/IPConn");
  EXPECT_EQ(add.soapAction, "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
  EXPECT_EQ(add.contentType, "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(add.userAgent, "larimo/1.0");
  EXPECT_EQ(add.connection, "Close");
  EXPECT_EQ(add.cacheControl, "no-cache");
  EXPECT_EQ(add.pragma, "no-cache");
  EXPECT_EQ(add.body, SoapEnvelope(AddPortMappingBody(kIGDv1.services[0], 40000, "TCP", 8896,
                                                      "127.0.0.1", "quarnex-40000", 3600)));
  auto leases = router_->Leases();
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].seconds, 3600);
  EXPECT_EQ(leases[0].client, "127.0.0.1");

  // The delete names the mapping by the protocol and external port it was added with, and the
  // router's lease list must then be empty.
  ASSERT_TRUE(svc->DeletePortMapping("TCP", 40000).ok());
  EXPECT_TRUE(router_->Leases().empty());
}

TEST_F(StandInTest, FaultsOnAddPortMapping) {
  struct Row {
    std::vector<int> faults;
    bool ok;
    std::vector<int> leasesAsked;
  };
  const Row rows[] = {
      {{725}, true, {3600, 0}},        // permanent leases only: asked again with 0
      {{718}, false, {3600}},          // any other fault: no second try
      {{725, 725}, false, {3600, 0}},  // the retry is made once
  };
  auto svc = SearchOnce(kIGDv1.root).at(0);
  for (const Row& r : rows) {
    // The number of faults times 1000 plus the first code tells the rows apart: {725} gives 1725,
    // {718} gives 1718 and {725, 725} gives 2725.
    SCOPED_TRACE(r.faults.size() * 1000 + r.faults[0]);
    // The router's call list keeps growing over the rows, so only entries from this index on
    // belong to the current one.
    const size_t before = router_->SoapCalls().size();
    router_->ScriptFaults(r.faults);
    auto port = svc->AddPortMapping("TCP", 8896, 40001, "quarnex-40001", 60min);
    EXPECT_EQ(port.ok(), r.ok);
    if (!r.ok) {
      EXPECT_EQ(port.error().message(), "AddPortMapping: 500 Internal Server Error");
    }
    auto calls = router_->SoapCalls();
    std::vector<int> asked;
    for (size_t i = before; i < calls.size(); i++) {
      const auto at = calls[i].body.find("<NewLeaseDuration>");
      // The tag is 18 characters long, so this starts at its value, and stoi stops at the < of the
      // closing tag.
      asked.push_back(std::stoi(calls[i].body.substr(at + 18)));
    }
    EXPECT_EQ(asked, r.leasesAsked);
  }
  auto leases = router_->Leases();
  // Only the {725} row succeeds, on its second try, so the one mapping left has that try's lease
  // of 0.
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].seconds, 0);  // permanent
}

TEST_F(StandInTest, AnswersThatLeadNowhere) {
  bool unsupported = false;
  router_->SetDescriptionStatus(404);
  // The answer itself is valid, so the error has to come from fetching the description. The
  // temporary string lives to the end of the statement, which covers the whole call that reads its
  // bytes.
  auto r = HandleAnswer(kIGDv1.root, AsBytes(Answer(kIGDv1.root)), &unsupported);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bad status code:404 Not Found");

  // Put back so that the 404 cannot be what makes the next case fail.
  router_->SetDescriptionStatus(200);
  auto https = HandleAnswer(
      kIGDv1.root,
      AsBytes(fmt::format("HTTP/1.1 200 OK\r\nST: {0}\r\nUSN: u\r\nLOCATION: https://127.0.0.1:1/"
                          "\r\n\r\n",
                          kIGDv1.root)),
      &unsupported);
  EXPECT_FALSE(https.ok());

  // A gateway answering the other version's type gives no router.
  router_->SetAnswerType("upnp:rootdevice");
  EXPECT_TRUE(SearchOnce(kIGDv1.root, 300ms).empty());
  router_->SetAnswerType("");
  router_->SetUPnP(false);
  EXPECT_TRUE(SearchOnce(kIGDv1.root, 300ms).empty());
}

}  // namespace
}  // namespace larimo::upnp
