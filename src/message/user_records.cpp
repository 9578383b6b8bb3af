/*
 * Carries the service's user, device and log-in records to and from JSON, and packs a few records
 * into base64 text. Each record's WriteJSON emits its members in a fixed order and its ReadJSON
 * fetches them by the same keys, so a key must be changed in both. ToJSON and FromJSON wrap this
 * pair with a writer and a parser. The header values take another path: the record is marshaled to
 * bytes, then base64-encoded, and DecodeTargetDevice undoes both steps. UserDevice::String masks a
 * copy, writes it as JSON and passes it through IndentJSON.
 */
#include "message/user_records.h"

#include <openssl/evp.h>

#include "message/json_members.h"

namespace larimo::message {
namespace {

using jsonm::Flag;
using jsonm::Int;
using jsonm::ReadNested;
using jsonm::Text;

// A list of records whose elements may be null.
template <typename R>
Status ReadList(const json::ObjectReader& o, std::string_view key,
                std::vector<std::optional<R>>* out) {
  const json::Value* v = o.Find(key);
  if (v == nullptr) return Ok();
  if (v->kind != json::Value::kArray) return Errorf("json: cannot unmarshal {} into a list", key);
  // The old list goes only once the value is known to be an array, so a value of another kind
  // leaves `out` untouched. If an element fails later, the elements read before it remain.
  out->clear();
  for (const json::Value& item : v->items) {
    if (item.is_null()) {
      // A null keeps its place as an empty optional: [A, null, B] gives three entries, and later
      // ones don't shift.
      out->emplace_back();
      continue;
    }
    // A fresh record for each element, so a member missing from one element can't inherit the
    // value of the element before it.
    R r;
    if (auto st = r.ReadJSON(item); !st) return st;
    out->emplace_back(std::move(r));
  }
  return Ok();
}

}  // namespace

// Writes the token and hash as they are; only String() masks them. Don't use this form for logs.
void UserDevice::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Int(w, "id", ID);
  Text(w, "deviceId", DeviceId);
  Int(w, "deviceType", DeviceType);
  Text(w, "deviceName", DeviceName);
  Text(w, "deviceUUID", DeviceToken);
  Text(w, "deviceHash", DeviceHash);
  Text(w, "publicIp", PublicIp);
  Flag(w, "owner", Owner);
  Flag(w, "online", Online);
  // Zero is left out, so a reader can't tell a size of zero from one that was not reported.
  if (DiskTotal != 0) {
    w.Key("diskTotal");
    w.Uint(DiskTotal);
  }
  if (DiskUsed != 0) {
    w.Key("diskUsed");
    w.Uint(DiskUsed);
  }
  Text(w, "sdkVersion", SdkVersion);
  if (!RootPaths.empty()) {
    w.Key("rootPaths");
    w.BeginObject();
    // The map iterates in name order, so equal roots give equal text whatever order they were
    // added in.
    for (const auto& [name, root] : RootPaths) {
      w.Key(name);
      if (root)
        root->WriteJSON(w);
      else
        w.Null();
    }
    w.EndObject();
  }
  w.EndObject();
}

// Fills the record in place and stops at the first error. Members read before it keep their new
// values, so use the record only after success.
Status UserDevice::ReadJSON(const json::Value& v) {
  auto o = json::ObjectReader::From(v);
  if (!o) return o.error();
  LARIMO_RETURN_IF_ERROR(o->Int32("id", &ID));
  LARIMO_RETURN_IF_ERROR(o->Text("deviceId", &DeviceId));
  LARIMO_RETURN_IF_ERROR(o->Int32("deviceType", &DeviceType));
  LARIMO_RETURN_IF_ERROR(o->Text("deviceName", &DeviceName));
  LARIMO_RETURN_IF_ERROR(o->Text("deviceUUID", &DeviceToken));
  LARIMO_RETURN_IF_ERROR(o->Text("deviceHash", &DeviceHash));
  LARIMO_RETURN_IF_ERROR(o->Text("publicIp", &PublicIp));
  LARIMO_RETURN_IF_ERROR(o->Bool("owner", &Owner));
  LARIMO_RETURN_IF_ERROR(o->Bool("online", &Online));
  LARIMO_RETURN_IF_ERROR(o->Uint64("diskTotal", &DiskTotal));
  LARIMO_RETURN_IF_ERROR(o->Uint64("diskUsed", &DiskUsed));
  LARIMO_RETURN_IF_ERROR(o->Text("sdkVersion", &SdkVersion));
  if (const json::Value* roots = o->Find("rootPaths")) {
    if (roots->kind != json::Value::kObject) return NewError("json: rootPaths is not an object");
    // Roots are added or replaced by name without clearing the map. Read into a fresh record, as
    // FromJSON and ReadList do, unless a merge is wanted.
    for (const auto& [name, rv] : roots->members) {
      if (rv.is_null()) {
        RootPaths[name] = std::nullopt;
        continue;
      }
      // The root is stored only after it has been read whole, so a failure adds no half-filled
      // entry.
      DeviceRoot r;
      LARIMO_RETURN_IF_ERROR(r.ReadJSON(rv));
      RootPaths[name] = std::move(r);
    }
  }
  return Ok();
}

// `TransKey` and `SessionId` go out unmasked, and this class has no masked form like
// UserDevice::String.
void User::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Int(w, "uid", UID);
  Text(w, "uuid", UUID);
  Text(w, "userHash", UserHash);
  Text(w, "transKey", TransKey);
  Text(w, "sessionId", SessionId);
  Text(w, "nickName", NickName);
  Text(w, "avatar", Avatar);
  w.EndObject();
}

Status User::ReadJSON(const json::Value& v) {
  auto o = json::ObjectReader::From(v);
  if (!o) return o.error();
  LARIMO_RETURN_IF_ERROR(o->Int32("uid", &UID));
  LARIMO_RETURN_IF_ERROR(o->Text("uuid", &UUID));
  LARIMO_RETURN_IF_ERROR(o->Text("userHash", &UserHash));
  LARIMO_RETURN_IF_ERROR(o->Text("transKey", &TransKey));
  LARIMO_RETURN_IF_ERROR(o->Text("sessionId", &SessionId));
  LARIMO_RETURN_IF_ERROR(o->Text("nickName", &NickName));
  LARIMO_RETURN_IF_ERROR(o->Text("avatar", &Avatar));
  return Ok();
}

void LoginResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Text(w, "sessionId", SessionId);
  Int(w, "userId", UserId);
  Text(w, "userUUID", UserToken);
  Text(w, "nickName", NickName);
  Text(w, "avatar", Avatar);
  w.EndObject();
}

Status LoginResult::ReadJSON(const json::Value& v) {
  auto o = json::ObjectReader::From(v);
  if (!o) return o.error();
  LARIMO_RETURN_IF_ERROR(o->Text("sessionId", &SessionId));
  LARIMO_RETURN_IF_ERROR(o->Int32("userId", &UserId));
  LARIMO_RETURN_IF_ERROR(o->Text("userUUID", &UserToken));
  LARIMO_RETURN_IF_ERROR(o->Text("nickName", &NickName));
  LARIMO_RETURN_IF_ERROR(o->Text("avatar", &Avatar));
  return Ok();
}

void UserPhoneLoginResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  // Inside this class `User` names the optional member and hides the class of that name. An empty
  // optional drops the key altogether.
  if (User) {
    w.Key("user");
    User->WriteJSON(w);
  }
  if (LocalDevice) {
    w.Key("localDevice");
    LocalDevice->WriteJSON(w);
  }
  if (!Devices.empty()) {
    w.Key("devices");
    w.BeginArray();
    for (const auto& d : Devices) {
      // Unlike the members above, an empty entry is written as null, since dropping it would move
      // the devices after it to other positions.
      if (d)
        d->WriteJSON(w);
      else
        w.Null();
    }
    w.EndArray();
  }
  w.EndObject();
}

Status UserPhoneLoginResult::ReadJSON(const json::Value& v) {
  auto o = json::ObjectReader::From(v);
  if (!o) return o.error();
  LARIMO_RETURN_IF_ERROR(ReadNested(*o, "user", &User));
  LARIMO_RETURN_IF_ERROR(ReadNested(*o, "localDevice", &LocalDevice));
  LARIMO_RETURN_IF_ERROR(ReadList(*o, "devices", &Devices));
  return Ok();
}

void UserPhoneLoginResponse::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Int(w, "success", Success);
  Text(w, "error", Error);
  if (Result) {
    w.Key("result");
    Result->WriteJSON(w);
  }
  w.EndObject();
}

// Success here means only that the JSON could be read. `Success` and `Error` are stored without
// being judged, so the caller must check them.
Status UserPhoneLoginResponse::ReadJSON(const json::Value& v) {
  auto o = json::ObjectReader::From(v);
  if (!o) return o.error();
  LARIMO_RETURN_IF_ERROR(o->Int32("success", &Success));
  LARIMO_RETURN_IF_ERROR(o->Text("error", &Error));
  LARIMO_RETURN_IF_ERROR(ReadNested(*o, "result", &Result));
  return Ok();
}

void ServerUrl::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("tunnelAddr", TunnelAddr);
  w.Member("peerAddr", PeerAddr);
  w.EndObject();
}

Status ServerUrl::ReadJSON(const json::Value& v) {
  auto o = json::ObjectReader::From(v);
  if (!o) return o.error();
  LARIMO_RETURN_IF_ERROR(o->Text("tunnelAddr", &TunnelAddr));
  LARIMO_RETURN_IF_ERROR(o->Text("peerAddr", &PeerAddr));
  return Ok();
}

template <typename R>
std::string ToJSON(const R& r) {
  std::string out;
  json::Writer w(&out);
  r.WriteJSON(w);
  return out;
}

// Starts from a default record, so absent keys keep their defaults. On an error the partly filled
// record is dropped and only the error returns.
template <typename R>
Result<R> FromJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  R r;
  if (auto st = r.ReadJSON(*v); !st) return st.error();
  return r;
}

// The template bodies are in this source file, so other files can link only against the types
// listed below. A new record needs its own line here.
#define LARIMO_INSTANTIATE(R)               \
  template std::string ToJSON<R>(const R&); \
  template Result<R> FromJSON<R>(std::string_view);
LARIMO_INSTANTIATE(UserDevice)
LARIMO_INSTANTIATE(User)
LARIMO_INSTANTIATE(LoginResult)
LARIMO_INSTANTIATE(UserPhoneLoginResult)
LARIMO_INSTANTIATE(UserPhoneLoginResponse)
LARIMO_INSTANTIATE(ServerUrl)
LARIMO_INSTANTIATE(DeviceUser)

std::string EncodeBase64(std::string_view raw) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Four bytes of input need 4 * 2 + 1 = 9.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  // The returned count leaves out the NUL, so this cuts it off.
  out.resize(static_cast<size_t>(n));
  return out;
}

// Gathers four characters of six bits into a 24-bit number and takes its bytes from the top:
// "TWFu" gives 19, 22, 5, 46, which is 0x4D616E, or "Man". Line breaks and spaces are errors too,
// as they are not in the alphabet.
Result<std::string> DecodeBase64(std::string_view text) {
  static const std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto illegal = [](size_t at) { return Errorf("illegal base64 data at input byte {}", at); };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // A short last group is reported at the end of the text: "TWE" fails at byte 3.
    if (text.size() - i < 4) return illegal(text.size());
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; k++) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group's last one or two places.
        if (i + 4 != text.size() || k < 2) return illegal(i + k);
        pad++;
        // Padding still shifts, so the real bits end up in the top places: "TQ==" gives 0x4D0000,
        // whose top byte is "M".
        v <<= 6;
        continue;
      }
      // Nothing may follow a pad character within the group: "TQ=A" fails at byte 3.
      if (pad > 0) return illegal(i + k);
      size_t d = kAlphabet.find(c);
      if (d == std::string_view::npos) return illegal(i + k);
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    // Each pad character takes away one output byte, so two leave one byte and one leaves two.
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

std::string EncodeProductChannel(const ProductChannel& ch) { return EncodeBase64(*ch.Marshal()); }

// The fields copied here must match those in DecodeTargetDevice, or a new one is lost on the way.
std::string EncodeTargetDevice(const UserDevice& d) {
  TargetDeviceData t;
  t.DeviceId = d.DeviceId;
  t.DeviceType = static_cast<::larimo::message::DeviceType>(d.DeviceType);
  t.RootPaths = d.RootPaths;
  return EncodeBase64(*t.Marshal());
}

Result<UserDevice> DecodeTargetDevice(std::string_view text) {
  LARIMO_ASSIGN_OR_RETURN(std::string raw, DecodeBase64(text));
  TargetDeviceData t;
  LARIMO_RETURN_IF_ERROR(t.Unmarshal(AsBytes(raw)));
  // Fields outside the three copied keep their defaults, so `Online` false here means not sent,
  // not offline.
  UserDevice d;
  d.DeviceId = t.DeviceId;
  d.DeviceType = static_cast<int32_t>(t.DeviceType);
  d.RootPaths = t.RootPaths;
  return d;
}

// Works in one pass without parsing, so the input must be compact, balanced JSON; a surplus
// closing bracket would drive `depth` below zero. {"a":[1]} becomes five lines, with 1 indented by
// two tabs.
std::string IndentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth), '\t');
  };
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < in.size()) {
        out.push_back(in[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // An empty pair is copied whole, leaving `depth` and the line alone.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out.push_back(in[++i]);
          break;
        }
        // Raised before the line break, because newline() indents by the current depth.
        depth++;
        newline();
        break;
      case '}':
      case ']':
        // Lowered first, so the bracket lines up with the line that opened it.
        depth--;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string UserDevice::String() const {
  // The text form goes to logs: the device's token and hash show as set, never as they are.
  UserDevice shown = *this;
  for (std::string* secret : {&shown.DeviceToken, &shown.DeviceHash}) {
    // An empty value stays empty, so a log still tells a missing secret from a set one, and the
    // fixed text hides the length.
    if (!secret->empty()) *secret = "[redacted]";
  }
  std::string compact;
  json::Writer w(&compact);
  shown.WriteJSON(w);
  return IndentJSON(compact);
}

}  // namespace larimo::message
