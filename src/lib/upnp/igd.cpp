// The pure half of the UPnP client: search datagrams, descriptions, control URLs and SOAP
// texts. No I/O here, so the fuzz target reaches all of it.
#include <fmt/core.h>

#include <cctype>
#include <pugixml.hpp>

#include "base/ascii.h"
#include "lib/http/client.h"
#include "lib/http/response.h"
#include "lib/upnp/upnp.h"

namespace larimo::upnp {

// Turns what a gateway sends into plain structs, and plain values into the exact text to send
// back. XML answers go through Load, which checks syntax, and then through Child and Text, which
// ignore namespace prefixes and give an empty node or string for a missing element, so lookups
// nest without a test at each step. Search answers are read as HTTP responses instead; the
// location they carry is the base for ResolveControlURL. The three SOAP bodies come from Action,
// and SoapEnvelope wraps one of them. No state is kept between calls.
const IGDTypes kIGDv1 = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:WANDevice:1",
    "urn:schemas-upnp-org:device:WANConnectionDevice:1",
    {"urn:schemas-upnp-org:service:WANIPConnection:1",
     "urn:schemas-upnp-org:service:WANPPPConnection:1"},
};
// The extern declarations in upnp.h give both tables external linkage, which a namespace-scope
// const would otherwise lack.
const IGDTypes kIGDv2 = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:device:WANDevice:2",
    "urn:schemas-upnp-org:device:WANConnectionDevice:2",
    {"urn:schemas-upnp-org:service:WANIPConnection:2",
     "urn:schemas-upnp-org:service:WANPPPConnection:2"},
};

namespace {

// Descriptions nest devices a few levels deep; anything deeper is not a gateway's.
constexpr int kMaxDeviceDepth = 16;

// The default flags skip a DOCTYPE without reading it and expand only the predefined
// entities, which is what a gateway's document may use.
constexpr unsigned kParseFlags = pugi::parse_default;

// Cuts through the first colon: "s:Body" gives "Body". The view points into the document and is
// valid only while that lives.
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  if (auto colon = n.find(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return n;
}

// The first child element named `name`, whatever its namespace prefix.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view name) {
  for (auto c : parent.children()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == name) return c;
  }
  return {};
}

std::string Text(const pugi::xml_node& parent, std::string_view name) {
  return Child(parent, name).child_value();
}

// xml_node handles point into the document, so callers hold the returned document in a local while
// they walk it. Empty input has no root element and fails here.
Result<pugi::xml_document> Load(std::string_view xml) {
  pugi::xml_document doc;
  auto r = doc.load_buffer(xml.data(), xml.size(), kParseFlags, pugi::encoding_utf8);
  if (!r) return Errorf("XML syntax error: {} at offset {}", r.description(), r.offset);
  return doc;
}

// The root is read at depth 0. A device at depth 16 still gets its type, name and services, but
// its deviceList is left unread; this bounds a recursion whose depth the sender would otherwise
// decide.
UpnpDevice ReadDevice(const pugi::xml_node& n, int depth) {
  UpnpDevice d;
  d.deviceType = Text(n, "deviceType");
  d.friendlyName = Text(n, "friendlyName");
  if (depth < kMaxDeviceDepth) {
    for (auto c : Child(n, "deviceList").children()) {
      if (c.type() == pugi::node_element && LocalName(c.name()) == "device") {
        d.devices.push_back(ReadDevice(c, depth + 1));
      }
    }
  }
  for (auto c : Child(n, "serviceList").children()) {
    if (c.type() != pugi::node_element || LocalName(c.name()) != "service") continue;
    d.services.push_back({Text(c, "serviceId"), Text(c, "serviceType"), Text(c, "controlURL")});
  }
  return d;
}

// The root element, whatever its name, as the answers' decoders take it.
pugi::xml_node Root(const pugi::xml_document& doc) { return doc.document_element(); }

// The ctype functions are undefined for negative values, which bytes from 0x80 up can be as plain
// char, hence the casts.
bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// The scheme's length when `u` starts with "scheme:", else 0.
size_t SchemeLength(std::string_view u) {
  for (size_t i = 0; i < u.size(); i++) {
    if (u[i] == ':') return i;
    if (!IsSchemeChar(u[i], i == 0)) return 0;
  }
  return 0;
}

// What a URL parser refuses: control characters, blanks, bad escapes, a colon in the
// first path segment of a relative reference, a bad scheme.
bool ParsesAsURL(std::string_view u) {
  for (size_t i = 0; i < u.size(); i++) {
    const auto c = static_cast<unsigned char>(u[i]);
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
    if (c == '%') {
      // An escape needs two more characters: for "%4", i + 2 equals the size, so it is refused
      // before u[i + 2] is read.
      if (i + 2 >= u.size() || !std::isxdigit(static_cast<unsigned char>(u[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(u[i + 2]))) {
        return false;
      }
    }
  }
  if (!u.empty() && u[0] == ':') return false;
  if (SchemeLength(u) == 0) {
    // A colon after the first slash is allowed: "./a:b" passes, while "1a:b" is refused, since a
    // scheme cannot start with a digit.
    const auto seg = u.substr(0, u.find_first_of("/?#"));
    if (seg.find(':') != std::string_view::npos) return false;
  }
  return true;
}

struct URLParts {
  std::string prefix;  // "scheme://authority", or "" for a reference without one
  std::string path;
  std::string query;
};

URLParts SplitURL(std::string_view u) {
  URLParts p;
  // The fragment goes first, so a ? inside it is not taken for the start of a query.
  if (auto h = u.find('#'); h != std::string_view::npos) u = u.substr(0, h);
  if (const size_t s = SchemeLength(u); s > 0) {
    size_t start = s + 1;
    if (u.substr(start).starts_with("//")) {
      const size_t end = u.find_first_of("/?", start + 2);
      start = end == std::string_view::npos ? u.size() : end;
    }
    p.prefix = std::string(u.substr(0, start));
    u.remove_prefix(start);
  }
  const size_t q = u.find('?');
  p.path = std::string(u.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(u.substr(q + 1));
  return p;
}

std::string JoinURL(const URLParts& p) {
  return p.prefix + p.path + (p.query.empty() ? "" : "?" + p.query);
}

// Names and values go in as given, so callers must escape free text first.
std::string Action(std::string_view action, std::string_view serviceType,
                   const std::vector<std::pair<std::string_view, std::string>>& args) {
  std::string b = fmt::format("<u:{} xmlns:u=\"{}\">", action, serviceType);
  for (const auto& [name, value] : args) b += fmt::format("\n\t<{0}>{1}</{0}>", name, value);
  b += fmt::format("\n\t</u:{}>", action);
  return b;
}

}  // namespace

Result<UpnpDevice> ParseDescription(std::string_view xml) {
  LARIMO_ASSIGN_OR_RETURN(auto doc, Load(xml));
  return ReadDevice(Child(Root(doc), "device"), 0);
}

// A missing element anywhere on the path gives code 0 and an empty description, not an error.
Result<UPnPError> ParseErrorAnswer(std::string_view xml) {
  LARIMO_ASSIGN_OR_RETURN(auto doc, Load(xml));
  auto e = Child(Child(Child(Child(Root(doc), "Body"), "Fault"), "detail"), "UPnPError");
  UPnPError out;
  const std::string code = Text(e, "errorCode");
  if (!code.empty()) {
    size_t used = 0;
    try {
      // stoi throws when there is no number or it does not fit an int, and otherwise stops at the
      // first character it cannot use. "7x" gives used = 1 against a size of 2, so both cases end
      // in the error below.
      out.errorCode = std::stoi(code, &used);
    } catch (...) {
      used = 0;
    }
    if (used != code.size())
      return Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", code);
  }
  out.errorDescription = Text(e, "errorDescription");
  return out;
}

Result<std::string> ParseExternalIPAnswer(std::string_view xml) {
  LARIMO_ASSIGN_OR_RETURN(auto doc, Load(xml));
  return Text(Child(Child(Root(doc), "Body"), "GetExternalIPAddressResponse"),
              "NewExternalIPAddress");
}

std::string SearchRequest(std::string_view deviceType, Duration timeout) {
  const auto mx = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: {}\r\n"
      "MAN: \"ssdp:discover\"\r\nMX: {}\r\nUSER-AGENT: {}\r\n\r\n",
      deviceType, mx, kUserAgent);
}

Result<SearchAnswer> ParseSearchAnswer(std::string_view deviceType, Bytes datagram,
                                       bool* unsupported) {
  *unsupported = false;
  auto reader = std::make_shared<BytesReader>(datagram);
  LARIMO_ASSIGN_OR_RETURN(auto resp, http::ReadResponse(reader, "M-SEARCH"));
  // The type is compared before location and USN are looked at, so an answer for another type
  // counts as unsupported even when it lacks them.
  const std::string st = resp.header.Get("St");
  if (st != deviceType) {
    *unsupported = true;
    return Errorf("Unsupported UPnP device of type {}", st);
  }
  SearchAnswer a;
  a.location = resp.header.Get("Location");
  if (a.location.empty()) return NewError("invalid IGD response: no location specified");
  a.usn = resp.header.Get("USN");
  if (a.usn.empty()) return NewError("invalid IGD response: USN not specified");
  std::string_view uuid = a.usn;
  // Without "::" find gives npos and the whole USN is kept: "uuid:1234::t" ends as "1234", "77"
  // stays "77".
  uuid = uuid.substr(0, uuid.find("::"));
  if (uuid.starts_with("uuid:")) uuid.remove_prefix(5);
  a.uuid = std::string(uuid);
  return a;
}

std::string ResolveControlURL(std::string_view location, std::string_view controlURL) {
  // Text that does not parse falls back to the location untouched, its query included.
  if (!ParsesAsURL(controlURL)) return std::string(location);
  URLParts loc = SplitURL(location);
  if (SchemeLength(controlURL) > 0) {
    const URLParts c = SplitURL(controlURL);
    loc.path = c.path;
    loc.query = c.query;
    return JoinURL(loc);
  }
  const size_t q = controlURL.find('?');
  const std::string_view path = controlURL.substr(0, q);
  // The location's own query does not carry over: without a ? in the control URL it is cleared.
  loc.query = q == std::string_view::npos ? "" : std::string(controlURL.substr(q + 1));
  if (path.starts_with('/')) {
    loc.path = std::string(path);
  } else {
    loc.path += path;
  }
  return JoinURL(loc);
}

std::string SoapEnvelope(std::string_view body) {
  return fmt::format(
      "<?xml version=\"1.0\" ?>\n"
      "\t<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
      "\t<s:Body>{}</s:Body>\n"
      "\t</s:Envelope>\n",
      body);
}

std::string AddPortMappingBody(std::string_view serviceType, int externalPort,
                               std::string_view protocol, int internalPort,
                               std::string_view internalClient, std::string_view description,
                               int64_t leaseSeconds) {
  // The external port comes before the internal one here, the reverse of
  // IGDService::AddPortMapping; both are int, so a swap compiles silently.
  return Action("AddPortMapping", serviceType,
                {{"NewRemoteHost", ""},
                 {"NewExternalPort", std::to_string(externalPort)},
                 {"NewProtocol", http::HTMLEscape(protocol)},
                 {"NewInternalPort", std::to_string(internalPort)},
                 {"NewInternalClient", http::HTMLEscape(internalClient)},
                 {"NewEnabled", "1"},
                 {"NewPortMappingDescription", http::HTMLEscape(description)},
                 {"NewLeaseDuration", std::to_string(leaseSeconds)}});
}

std::string GetExternalIPAddressBody(std::string_view serviceType) {
  return Action("GetExternalIPAddress", serviceType, {});
}

std::string DeletePortMappingBody(std::string_view serviceType, int externalPort,
                                  std::string_view protocol) {
  return Action("DeletePortMapping", serviceType,
                {{"NewRemoteHost", ""},
                 {"NewExternalPort", std::to_string(externalPort)},
                 {"NewProtocol", http::HTMLEscape(protocol)}});
}

}  // namespace larimo::upnp
