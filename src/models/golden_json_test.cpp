// Member names, order and left-out rules of every JSON record of the local HTTP API and
// of the service's user records, against fixed texts: each record written empty, and a
// record with every member set (read from the full text) written back to the same bytes.
// A renamed, reordered, dropped or wrongly left-out member changes one of the two.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "message/user_records.h"
#include "models/bisync_records.h"
#include "models/device_records.h"
#include "models/envelope.h"
#include "models/file_records.h"
#include "models/recent_records.h"
#include "models/task_records.h"

namespace larimo::models {
namespace {

// One row of the table. The two functions hide the record's type, so rows for unlike records sit
// in one vector and a single loop can test them. Each call makes its own record, from nothing or
// from the text it is given, so the two checks of a row share no state.
struct Golden {
  // Goes only to SCOPED_TRACE, which prints it with a failed check. The template argument, not
  // this text, decides which record is tested; keep the two alike, or a failure will point to the
  // wrong record.
  std::string name;
  // Empty does not mean {}. Some members stay even when unset, as "", 0 or null:
  // FileBasicChmodRequest gives {"mode":0,"paths":null,"recursive":null}, while
  // FileBasicCreateFolderRequest drops its mode of 0 and its false force and gives {"path":""}.
  std::string empty;  // the record as made, written
  // Serves as input and as expected output, so it must be spelled as the writer would: no spaces,
  // members in written order. Each value must also differ from what the writer leaves out. With
  // "mode":0 in the full text of FileBasicEntry, the read would succeed, the writer would drop the
  // member, and the bytes would no longer match.
  std::string full;   // every member set
  // Takes no argument because Model or Wire has already fixed the type inside the function. It
  // runs when the loop reaches the row, not while the table is built, so a wrong text is reported
  // under the row's name.
  std::function<std::string()> writeEmpty;
  // Reads `full` and writes the record back; the read's error text on failure.
  std::function<std::string(std::string_view)> roundTrip;
};

// Makes a row for a record that MarshalBinary writes and ReadRecord reads. T appears in no
// parameter, so the caller has to name it. The reader skips unknown members, so a wrong name gives
// no read error and shows up only in the text written back: if FileJobKey looked for "job" instead
// of "jobKey", the full text would be read without complaint, but its job key would be lost.
template <typename T>
Golden Model(std::string name, std::string empty, std::string full) {
  // The texts arrive by value and are moved into the row, which then owns them. Neither function
  // captures anything, so the row stays valid after this call returns and can be copied. Copies do
  // happen: Records() builds its vector from a braced list, whose elements can only be copied out.
  return Golden{std::move(name), std::move(empty), std::move(full),
                [] {
                  // A named object is needed because MarshalBinary takes a pointer. This form runs
                  // the member initializers but does not zero the rest, so a number or bool in a
                  // plain record needs its own initializer, as Mode = 0 and Force = false have in
                  // file_records.h. Without one, the empty text could change from run to run.
                  T rec;
                  return MarshalBinary(&rec);
                },
                [](std::string_view text) {
                  // A failed read yields text that starts with "read: ". A record's JSON starts
                  // with a brace, so the comparison in the test fails and prints the reader's own
                  // message beside the expected text. Reading does not validate, which is why
                  // values such as "fileType-v" and the scope "filebasic" can be used here
                  // although Validate() would reject them.
                  auto rec = ReadRecord<T>(text);
                  return rec ? MarshalBinary(&*rec) : "read: " + rec.error().message();
                }};
}

// Makes a row for a record of module message, which is written by ToJSON and read by FromJSON. The
// written form follows other rules too. An unset list is dropped: UserPhoneLoginResult gives {}
// although it has devices, while DeviceListResponseResult gives {"devices":null}. Nor do members
// stand in alphabetical order, as they do in the Model rows: User has uid, uuid, userHash.
template <typename T>
Golden Wire(std::string name, std::string empty, std::string full) {
  // ToJSON takes the record itself rather than a pointer, so an unnamed T{} can be passed. The
  // braces matter for a plain struct: they zero number members that have no initializer of their
  // own, so the empty text does not depend on leftover memory.
  return Golden{std::move(name), std::move(empty), std::move(full),
                [] { return message::ToJSON(T{}); },
                [](std::string_view text) {
                  // The conditional below evaluates one branch only, so *rec is reached just when
                  // a record was read, and error() just when none was. The prefix keeps a failed
                  // read from equalling the full text, as in Model.
                  auto rec = message::FromJSON<T>(text);
                  return rec ? message::ToJSON(*rec) : "read: " + rec.error().message();
                }};
}

// The service's user records (module message).
constexpr char kUser[] =
    R"({"uid":7,"uuid":"uuid-v","userHash":"userHash-v","transKey":"transKey-v",)"
    R"("sessionId":"sessionId-v","nickName":"nickName-v","avatar":"avatar-v"})";
// 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit number. It comes back digit for
// digit only if diskTotal is kept as such: a signed 64-bit field could not hold it, and a double
// would round it to 2^64. Of the two roots, "abs" has every member and "b" only a name, so the
// empty displayName and absPath of "b" must be left out on writing. The keys must come back in
// this order, "abs" before "b".
constexpr char kUserDevice[] =
    R"({"id":1,"deviceId":"deviceId-v","deviceType":1,"deviceName":"deviceName-v",)"
    R"("deviceUUID":"deviceUUID-v","deviceHash":"deviceHash-v","publicIp":"publicIp-v",)"
    R"("owner":true,"online":true,"diskTotal":18446744073709551615,"diskUsed":2,)"
    R"("sdkVersion":"sdkVersion-v","rootPaths":{"abs":{"name":"abs","displayName":"d",)"
    R"("absPath":"/"},"b":{"name":"b"}}})";
// Has no row of its own; it is tested as localDevice inside the two phone login texts. Its userId
// is 5 while kUser has uid 7, so a mix-up of the two would show in the numbers.
constexpr char kDeviceUser[] =
    R"({"userId":5,"userToken":"userToken-v","userAddr":"userAddr-v","transKey":"transKey-v",)"
    R"("deviceToken":"deviceToken-v","deviceHash":"deviceHash-v",)"
    R"("rootPaths":{"r":{"name":"r","displayName":"R","absPath":"/r"}}})";

// Builds the whole table anew on each call. Apart from the envelope's scope and success, texts and
// numbers in the Model rows follow a pattern. A text is the member's name with -v, so two swapped
// texts show. A number is 100 plus the member's place, counted from 0: progress is the thirteenth
// member of TaskInfo, place 12, hence 112. A nested record counts from 0 again, so mode is 103 in
// FileBasicEntry both alone and within a list. No check relies on the pattern, but a member added
// in front shifts the numbers after it.
std::vector<Golden> Records() {
  // The full text of UserPhoneLoginResult, joined from the pieces above so that a change to one of
  // them is made in one place. It is used twice: alone, and as the result within
  // UserPhoneLoginResponse. The first piece is wrapped in std::string because + cannot join two
  // character arrays. The LoginResult row does not use it, despite the like name: that record is
  // flat and has its own text.
  const std::string loginResult = std::string(R"({"user":)") + kUser + R"(,"localDevice":)" +
                                  kDeviceUser + R"(,"devices":[)" + kUserDevice + "]}";
  // No record registers itself, so a new one is tested here only once it has a row. The order of
  // rows affects nothing but the order of failures. The envelope rows show three empty forms, and
  // a new response has to match one of them: {"result":null,"success":0} as for
  // FileBasicListResponse, {"success":0} for FileBasicCopyResponse, and {} as for
  // TaskListResponse. With the last form a success of 0 is left out, so a missing member there
  // stands for 0.
  return {
      Model<FileBasicListRequest>("FileBasicListRequest", R"({"path":""})",
                                  R"({"filter":"filter-v","order":"order-v","path":"path-v"})"),
      Model<FileBasicListResponseResult>(
          "FileBasicListResponseResult", R"({"entries":null})",
          R"({"entries":[{"displayName":"displayName-v","fileType":"fileType-v","iconType":"iconType-v","mode":103,"modifiedTick":"modifiedTick-v","modifiedTime":"modifiedTime-v","name":"name-v","rights":"rights-v","rootPath":"rootPath-v","size":"size-v","timeTag":"timeTag-v"}]})"),
      Model<FileBasicEntry>(
          "FileBasicEntry", R"({"fileType":"","name":""})",
          R"({"displayName":"displayName-v","fileType":"fileType-v","iconType":"iconType-v","mode":103,"modifiedTick":"modifiedTick-v","modifiedTime":"modifiedTime-v","name":"name-v","rights":"rights-v","rootPath":"rootPath-v","size":"size-v","timeTag":"timeTag-v"})"),
      Model<FileBasicRemoveRequest>("FileBasicRemoveRequest", R"({"paths":null})",
                                    R"({"paths":["paths-v"]})"),
      Model<FileBasicCreateFolderRequest>("FileBasicCreateFolderRequest", R"({"path":""})",
                                          R"({"force":true,"mode":101,"path":"path-v"})"),
      Model<FileBasicCopyRequest>(
          "FileBasicCopyRequest", R"({"paths":null})",
          R"({"destination":"destination-v","paths":["paths-v"],"singleFileName":"singleFileName-v"})"),
      Model<FileBasicCopyResponseResult>(
          "FileBasicCopyResponseResult", R"({"jobs":null})",
          R"({"jobs":[{"deviceId":"deviceId-v","jobKey":"jobKey-v"}]})"),
      Model<FileJobKey>("FileJobKey", R"({})", R"({"deviceId":"deviceId-v","jobKey":"jobKey-v"})"),
      Model<FileBasicChmodRequest>("FileBasicChmodRequest",
                                   R"({"mode":0,"paths":null,"recursive":null})",
                                   R"({"mode":100,"paths":["paths-v"],"recursive":true})"),
      Model<FileBasicCheckModTimeRequest>(
          "FileBasicCheckModTimeRequest", R"({"modifiedTick":"","path":""})",
          R"({"modifiedTick":"modifiedTick-v","modifiedTime":"modifiedTime-v","path":"path-v"})"),
      Model<FileBasicCheckModTimeResponseResult>("FileBasicCheckModTimeResponseResult",
                                                 R"({"needModified":null})",
                                                 R"({"needModified":true})"),
      Model<FileBasicHashRequest>("FileBasicHashRequest", R"({"hashType":null,"path":""})",
                                  R"({"hashType":"hashType-v","path":"path-v"})"),
      Model<FileBasicHashResponseResult>("FileBasicHashResponseResult", R"({"hashValue":null})",
                                         R"({"hashValue":"hashValue-v"})"),
      Model<FileBasicCompressRequest>(
          "FileBasicCompressRequest", R"({"compressType":null,"destination":null,"paths":null})",
          R"({"compressType":"compressType-v","destination":"destination-v","paths":["paths-v"],"singleFileName":"singleFileName-v"})"),
      Model<FileBasicDecompressRequest>("FileBasicDecompressRequest",
                                        R"({"destination":null,"path":null})",
                                        R"({"destination":"destination-v","path":"path-v"})"),
      Model<FileBasicTimelineRequest>(
          "FileBasicTimelineRequest", R"({"rootName":null})",
          R"({"filter":"filter-v","pageSize":101,"position":"position-v","rootName":"rootName-v"})"),
      Model<FileBasicTimelineResponseResult>(
          "FileBasicTimelineResponseResult", R"({"entries":null})",
          R"({"entries":[{"displayName":"displayName-v","fileType":"fileType-v","iconType":"iconType-v","mode":103,"modifiedTick":"modifiedTick-v","modifiedTime":"modifiedTime-v","name":"name-v","rights":"rights-v","rootPath":"rootPath-v","size":"size-v","timeTag":"timeTag-v"}],"next":"next-v","total":"total-v"})"),
      Model<FileImageTimelineResponseResult>(
          "FileImageTimelineResponseResult", R"({"entries":null})",
          R"({"entries":[{"displayName":"displayName-v","fileType":"fileType-v","iconType":"iconType-v","mode":103,"modifiedTick":"modifiedTick-v","modifiedTime":"modifiedTime-v","name":"name-v","rights":"rights-v","rootPath":"rootPath-v","size":"size-v","timeTag":"timeTag-v"}],"next":"next-v","total":"total-v"})"),
      Model<RecentAction>(
          "RecentAction", R"({})",
          R"({"createTime":"createTime-v","fileType":"fileType-v","iconType":"iconType-v","id":103,"mode":104,"modifiedTick":"modifiedTick-v","modifiedTime":"modifiedTime-v","name":"name-v","rights":"rights-v","rootPath":"rootPath-v","size":"size-v"})"),
      Model<RecentActionGroup>(
          "RecentActionGroup", R"({"entries":null})",
          R"({"action":"action-v","entries":[{"createTime":"createTime-v","fileType":"fileType-v","iconType":"iconType-v","id":103,"mode":104,"modifiedTick":"modifiedTick-v","modifiedTime":"modifiedTime-v","name":"name-v","rights":"rights-v","rootPath":"rootPath-v","size":"size-v"}],"entryCount":102,"iconType":"iconType-v","id":104,"rootPath":"rootPath-v","title":"title-v"})"),
      Model<RecentActionGroupListResponseResult>(
          "RecentActionGroupListResponseResult", R"({"entries":null})",
          R"({"entries":[{"action":"action-v","entries":[{"createTime":"createTime-v","fileType":"fileType-v","iconType":"iconType-v","id":103,"mode":104,"modifiedTick":"modifiedTick-v","modifiedTime":"modifiedTime-v","name":"name-v","rights":"rights-v","rootPath":"rootPath-v","size":"size-v"}],"entryCount":102,"iconType":"iconType-v","id":104,"rootPath":"rootPath-v","title":"title-v"}]})"),
      Model<RecentActionListRequest>("RecentActionListRequest", R"({})",
                                     R"({"actionGroupId":100,"pageSize":101,"position":102})"),
      Model<RecentActionListResponseResult>(
          "RecentActionListResponseResult", R"({"entries":null})",
          R"({"entries":[{"createTime":"createTime-v","fileType":"fileType-v","iconType":"iconType-v","id":103,"mode":104,"modifiedTick":"modifiedTick-v","modifiedTime":"modifiedTime-v","name":"name-v","rights":"rights-v","rootPath":"rootPath-v","size":"size-v"}],"next":101})"),
      Model<StarActionListResponseResult>(
          "StarActionListResponseResult", R"({"entries":null})",
          R"({"entries":[{"createTime":"createTime-v","fileType":"fileType-v","iconType":"iconType-v","id":103,"mode":104,"modifiedTick":"modifiedTick-v","modifiedTime":"modifiedTime-v","name":"name-v","rights":"rights-v","rootPath":"rootPath-v","size":"size-v"}],"next":"next-v"})"),
      Model<StarAddRequest>("StarAddRequest", R"({})", R"({"path":"path-v"})"),
      Model<DeviceEntry>(
          "DeviceEntry", R"({"roots":null})",
          R"({"deviceId":"deviceId-v","diskTotal":101,"diskUsed":102,"icon":"icon-v","id":104,"ip":"ip-v","localAccess":true,"localAddr":"localAddr-v","name":"name-v","natType":"natType-v","online":true,"owner":true,"pubAddr":"pubAddr-v","roots":[{"displayName":"displayName-v","name":"name-v"}],"version":"version-v"})"),
      Model<DeviceRoot>("DeviceRoot", R"({})",
                        R"({"displayName":"displayName-v","name":"name-v"})"),
      Model<DeviceListResponseResult>(
          "DeviceListResponseResult", R"({"devices":null})",
          R"({"devices":[{"deviceId":"deviceId-v","diskTotal":101,"diskUsed":102,"icon":"icon-v","id":104,"ip":"ip-v","localAccess":true,"localAddr":"localAddr-v","name":"name-v","natType":"natType-v","online":true,"owner":true,"pubAddr":"pubAddr-v","roots":[{"displayName":"displayName-v","name":"name-v"}],"version":"version-v"}]})"),
      Model<DeviceBindRequest>("DeviceBindRequest", R"({})",
                               R"({"deviceSerial":"deviceSerial-v"})"),
      Model<DeviceRenameRequest>("DeviceRenameRequest", R"({})",
                                 R"({"id":100,"newName":"newName-v","oldName":"oldName-v"})"),
      Model<DeviceScanCodeRequest>(
          "DeviceScanCodeRequest", R"({})",
          R"({"action":"action-v","actionUrl":"actionUrl-v","from":"from-v","qrCode":"qrCode-v"})"),
      Model<DeviceAccessInfo>("DeviceAccessInfo", R"({})",
                              R"({"deviceToken":"deviceToken-v","httpAddr":"httpAddr-v"})"),
      Model<CacheSizeInfo>("CacheSizeInfo", R"({})",
                           R"({"readable":"readable-v","total":"total-v"})"),
      Model<DeviceSharingCodeResponseResult>("DeviceSharingCodeResponseResult", R"({})",
                                             R"({"qrCodeUrl":"qrCodeUrl-v"})"),
      Model<DeviceSharedUser>(
          "DeviceSharedUser", R"({})",
          R"({"createdAt":"createdAt-v","deviceId":"deviceId-v","deviceName":"deviceName-v","deviceSharedId":103,"fromAvatar":"fromAvatar-v","fromNickName":"fromNickName-v","fromUserId":106,"ownerApproved":true,"receiverAccepted":true,"status":"status-v","toAvatar":"toAvatar-v","toUserId":111,"toUserNickName":"toUserNickName-v"})"),
      Model<DeviceSharedUsersResponseResult>(
          "DeviceSharedUsersResponseResult",
          R"({"sharedUsers":null})", R"({"sharedUsers":[{"createdAt":"createdAt-v","deviceId":"deviceId-v","deviceName":"deviceName-v","deviceSharedId":103,"fromAvatar":"fromAvatar-v","fromNickName":"fromNickName-v","fromUserId":106,"ownerApproved":true,"receiverAccepted":true,"status":"status-v","toAvatar":"toAvatar-v","toUserId":111,"toUserNickName":"toUserNickName-v"}]})"),
      Model<UserInfo>("UserInfo", R"({})",
                      R"({"avatar":"avatar-v","nickName":"nickName-v","uid":102,"uuid":"uuid-v"})"),
      Model<UserInfoResponseResult>(
          "UserInfoResponseResult", R"({})",
          R"({"user":{"avatar":"avatar-v","nickName":"nickName-v","uid":102,"uuid":"uuid-v"}})"),
      Model<BisyncSession>(
          "BisyncSession", R"({})",
          R"({"alphaConnected":true,"betaConnected":true,"lastError":"lastError-v","localId":"localId-v","localPath":"localPath-v","sessionId":"sessionId-v","stagingStatus":"stagingStatus-v","status":"status-v","syncMode":108,"targetAbsPath":"targetAbsPath-v","targetId":"targetId-v","targetPath":"targetPath-v","userToken":"userToken-v"})"),
      Model<BisyncSessionCreateRequest>(
          "BisyncSessionCreateRequest", R"({})",
          R"({"localPath":"localPath-v","syncMode":101,"targetPath":"targetPath-v"})"),
      Model<BisyncSessionIDRequest>("BisyncSessionIDRequest", R"({})",
                                    R"({"sessionId":"sessionId-v"})"),
      Model<BisyncSessionInfoRequest>(
          "BisyncSessionInfoRequest", R"({"sessionIds":null})",
          R"({"prevState":"prevState-v","sessionIds":["sessionIds-v"]})"),
      Model<BisyncSessionInfoResponseResult>(
          "BisyncSessionInfoResponseResult", R"({"sessions":null})",
          R"({"sessions":[{"alphaConnected":true,"betaConnected":true,"lastError":"lastError-v","localId":"localId-v","localPath":"localPath-v","sessionId":"sessionId-v","stagingStatus":"stagingStatus-v","status":"status-v","syncMode":108,"targetAbsPath":"targetAbsPath-v","targetId":"targetId-v","targetPath":"targetPath-v","userToken":"userToken-v"}]})"),
      Model<TaskInfo>(
          "TaskInfo", R"({})",
          R"({"action":"action-v","downloadSpeed":101,"err":"err-v","fileName":"fileName-v","fileSize":"fileSize-v","fromAbsPath":"fromAbsPath-v","fromDevice":"fromDevice-v","fromDeviceName":"fromDeviceName-v","fromRelPath":"fromRelPath-v","iconType":"iconType-v","isDir":true,"key":"key-v","progress":112,"speed":113,"toAbsPath":"toAbsPath-v","toDevice":"toDevice-v","toDeviceName":"toDeviceName-v","toRelPath":"toRelPath-v","transfer":118,"uploadSpeed":119})"),
      Model<TaskCancelRequest>("TaskCancelRequest", R"({})", R"({"jobKey":"jobKey-v"})"),
      Model<TaskStatusRequest>("TaskStatusRequest", R"({"jobs":null})", R"({"jobs":["jobs-v"]})"),
      Model<TaskStatusResponseResult>(
          "TaskStatusResponseResult", R"({"entries":null})",
          R"({"entries":[{"action":"action-v","downloadSpeed":101,"err":"err-v","fileName":"fileName-v","fileSize":"fileSize-v","fromAbsPath":"fromAbsPath-v","fromDevice":"fromDevice-v","fromDeviceName":"fromDeviceName-v","fromRelPath":"fromRelPath-v","iconType":"iconType-v","isDir":true,"key":"key-v","progress":112,"speed":113,"toAbsPath":"toAbsPath-v","toDevice":"toDevice-v","toDeviceName":"toDeviceName-v","toRelPath":"toRelPath-v","transfer":118,"uploadSpeed":119}],"err":"err-v","title":"title-v","totalProgress":103,"totalUploadSpeed":104})"),
      Model<TaskListResponseResult>("TaskListResponseResult", R"({"entries":null})",
                                    R"({"entries":[{"action":"action-v","downloadSpeed":101,"err":"err-v","fileName":"fileName-v","fileSize":"fileSize-v","fromAbsPath":"fromAbsPath-v","fromDevice":"fromDevice-v","fromDeviceName":"fromDeviceName-v","fromRelPath":"fromRelPath-v","iconType":"iconType-v","isDir":true,"key":"key-v","progress":112,"speed":113,"toAbsPath":"toAbsPath-v","toDevice":"toDevice-v","toDeviceName":"toDeviceName-v","toRelPath":"toRelPath-v","transfer":118,"uploadSpeed":119}]})"),
      Model<SDKNormalResponse>("SDKNormalResponse", R"({"error":"","success":0})",
                               R"({"error":"error-v","scope":"filebasic","success":-20001})"),
      Model<FileBasicCheckModTimeResponse>(
          "FileBasicCheckModTimeResponse", R"({"result":null,"success":0})",
          R"({"error":"error-v","result":{"needModified":true},"scope":"filebasic","success":-20001})"),
      Model<FileBasicHashResponse>(
          "FileBasicHashResponse", R"({"result":null,"success":0})",
          R"({"error":"error-v","result":{"hashValue":"hashValue-v"},"scope":"filebasic","success":-20001})"),
      Model<FileBasicListResponse>(
          "FileBasicListResponse", R"({"result":null,"success":0})",
          R"({"error":"error-v","result":{"entries":[{"displayName":"displayName-v","fileType":"fileType-v","iconType":"iconType-v","mode":103,"modifiedTick":"modifiedTick-v","modifiedTime":"modifiedTime-v","name":"name-v","rights":"rights-v","rootPath":"rootPath-v","size":"size-v","timeTag":"timeTag-v"}]},"scope":"filebasic","success":-20001})"),
      Model<FileBasicTimelineResponse>(
          "FileBasicTimelineResponse", R"({"result":null,"success":0})",
          R"({"error":"error-v","result":{"entries":[{"displayName":"displayName-v","fileType":"fileType-v","iconType":"iconType-v","mode":103,"modifiedTick":"modifiedTick-v","modifiedTime":"modifiedTime-v","name":"name-v","rights":"rights-v","rootPath":"rootPath-v","size":"size-v","timeTag":"timeTag-v"}],"next":"next-v","total":"total-v"},"scope":"filebasic","success":-20001})"),
      Model<FileImageTimelineResponse>(
          "FileImageTimelineResponse", R"({"result":null,"success":0})",
          R"({"error":"error-v","result":{"entries":[{"displayName":"displayName-v","fileType":"fileType-v","iconType":"iconType-v","mode":103,"modifiedTick":"modifiedTick-v","modifiedTime":"modifiedTime-v","name":"name-v","rights":"rights-v","rootPath":"rootPath-v","size":"size-v","timeTag":"timeTag-v"}],"next":"next-v","total":"total-v"},"scope":"filebasic","success":-20001})"),
      Model<
          DeviceListResponse>("DeviceListResponse", R"({"result":null,"success":0})",
                              R"({"error":"error-v","result":{"devices":[{"deviceId":"deviceId-v","diskTotal":101,"diskUsed":102,"icon":"icon-v","id":104,"ip":"ip-v","localAccess":true,"localAddr":"localAddr-v","name":"name-v","natType":"natType-v","online":true,"owner":true,"pubAddr":"pubAddr-v","roots":[{"displayName":"displayName-v","name":"name-v"}],"version":"version-v"}]},"scope":"filebasic","success":-20001})"),
      Model<DeviceSharedUsersResponse>(
          "DeviceSharedUsersResponse", R"({"result":null,"success":0})",
          R"({"error":"error-v","result":{"sharedUsers":[{"createdAt":"createdAt-v","deviceId":"deviceId-v","deviceName":"deviceName-v","deviceSharedId":103,"fromAvatar":"fromAvatar-v","fromNickName":"fromNickName-v","fromUserId":106,"ownerApproved":true,"receiverAccepted":true,"status":"status-v","toAvatar":"toAvatar-v","toUserId":111,"toUserNickName":"toUserNickName-v"}]},"scope":"filebasic","success":-20001})"),
      Model<FileBasicCopyResponse>(
          "FileBasicCopyResponse", R"({"success":0})",
          R"({"error":"error-v","result":{"jobs":[{"deviceId":"deviceId-v","jobKey":"jobKey-v"}]},"scope":"filebasic","success":-20001})"),
      Model<BisyncSessionCreateResponse>(
          "BisyncSessionCreateResponse", R"({})",
          R"({"error":"error-v","result":{"sessionId":"sessionId-v"},"scope":"filebasic","success":-20001})"),
      Model<BisyncSessionInfoResponse>(
          "BisyncSessionInfoResponse", R"({})",
          R"({"error":"error-v","result":{"sessions":[{"alphaConnected":true,"betaConnected":true,"lastError":"lastError-v","localId":"localId-v","localPath":"localPath-v","sessionId":"sessionId-v","stagingStatus":"stagingStatus-v","status":"status-v","syncMode":108,"targetAbsPath":"targetAbsPath-v","targetId":"targetId-v","targetPath":"targetPath-v","userToken":"userToken-v"}]},"scope":"filebasic","success":-20001})"),
      Model<DeviceAccessInfoResponse>(
          "DeviceAccessInfoResponse", R"({})",
          R"({"error":"error-v","result":{"deviceToken":"deviceToken-v","httpAddr":"httpAddr-v"},"scope":"filebasic","success":-20001})"),
      Model<DeviceCacheSizeResponse>(
          "DeviceCacheSizeResponse", R"({})",
          R"({"error":"error-v","result":{"readable":"readable-v","total":"total-v"},"scope":"filebasic","success":-20001})"),
      Model<DeviceSharingCodeResponse>(
          "DeviceSharingCodeResponse", R"({})",
          R"({"error":"error-v","result":{"qrCodeUrl":"qrCodeUrl-v"},"scope":"filebasic","success":-20001})"),
      Model<RecentActionGroupListResponse>(
          "RecentActionGroupListResponse", R"({})",
          R"({"error":"error-v","result":{"entries":[{"action":"action-v","entries":[{"createTime":"createTime-v","fileType":"fileType-v","iconType":"iconType-v","id":103,"mode":104,"modifiedTick":"modifiedTick-v","modifiedTime":"modifiedTime-v","name":"name-v","rights":"rights-v","rootPath":"rootPath-v","size":"size-v"}],"entryCount":102,"iconType":"iconType-v","id":104,"rootPath":"rootPath-v","title":"title-v"}]},"scope":"filebasic","success":-20001})"),
      Model<RecentActionListResponse>(
          "RecentActionListResponse", R"({})",
          R"({"error":"error-v","result":{"entries":[{"createTime":"createTime-v","fileType":"fileType-v","iconType":"iconType-v","id":103,"mode":104,"modifiedTick":"modifiedTick-v","modifiedTime":"modifiedTime-v","name":"name-v","rights":"rights-v","rootPath":"rootPath-v","size":"size-v"}],"next":101},"scope":"filebasic","success":-20001})"),
      Model<StarActionListResponse>("StarActionListResponse", R"({})",
                                    R"({"error":"error-v","result":{"entries":[{"createTime":"createTime-v","fileType":"fileType-v","iconType":"iconType-v","id":103,"mode":104,"modifiedTick":"modifiedTick-v","modifiedTime":"modifiedTime-v","name":"name-v","rights":"rights-v","rootPath":"rootPath-v","size":"size-v"}],"next":"next-v"},"scope":"filebasic","success":-20001})"),
      Model<TaskListResponse>(
          "TaskListResponse", R"({})",
          R"({"error":"error-v","result":{"entries":[{"action":"action-v","downloadSpeed":101,"err":"err-v","fileName":"fileName-v","fileSize":"fileSize-v","fromAbsPath":"fromAbsPath-v","fromDevice":"fromDevice-v","fromDeviceName":"fromDeviceName-v","fromRelPath":"fromRelPath-v","iconType":"iconType-v","isDir":true,"key":"key-v","progress":112,"speed":113,"toAbsPath":"toAbsPath-v","toDevice":"toDevice-v","toDeviceName":"toDeviceName-v","toRelPath":"toRelPath-v","transfer":118,"uploadSpeed":119}]},"scope":"filebasic","success":-20001})"),
      Model<TaskStatusResponse>(
          "TaskStatusResponse", R"({})",
          R"({"error":"error-v","result":{"entries":[{"action":"action-v","downloadSpeed":101,"err":"err-v","fileName":"fileName-v","fileSize":"fileSize-v","fromAbsPath":"fromAbsPath-v","fromDevice":"fromDevice-v","fromDeviceName":"fromDeviceName-v","fromRelPath":"fromRelPath-v","iconType":"iconType-v","isDir":true,"key":"key-v","progress":112,"speed":113,"toAbsPath":"toAbsPath-v","toDevice":"toDevice-v","toDeviceName":"toDeviceName-v","toRelPath":"toRelPath-v","transfer":118,"uploadSpeed":119}],"err":"err-v","title":"title-v","totalProgress":103,"totalUploadSpeed":104},"scope":"filebasic","success":-20001})"),
      Model<UserInfoResponse>(
          "UserInfoResponse", R"({})",
          R"({"error":"error-v","result":{"user":{"avatar":"avatar-v","nickName":"nickName-v","uid":102,"uuid":"uuid-v"}},"scope":"filebasic","success":-20001})"),
      Wire<message::User>("User", "{}", kUser),
      Wire<message::UserDevice>("UserDevice", "{}", kUserDevice),
      Wire<message::LoginResult>("LoginResult", "{}",
                                 R"({"sessionId":"sessionId-v","userId":7,"userUUID":"userUUID-v",)"
                                 R"("nickName":"nickName-v","avatar":"avatar-v"})"),
      Wire<message::UserPhoneLoginResult>("UserPhoneLoginResult", "{}", loginResult),
      Wire<message::UserPhoneLoginResponse>(
          "UserPhoneLoginResponse", "{}",
          R"({"success":-999,"error":"error-v","result":)" + loginResult + "}"),
      Wire<message::ServerUrl>("ServerUrl", R"({"tunnelAddr":"","peerAddr":""})",
                               R"({"tunnelAddr":"tunnelAddr-v","peerAddr":"peerAddr-v"})"),
  };
}

// The two checks complement each other. The first sees whether an unset member is kept or dropped,
// which the second cannot, since the full texts give each member a value. The second covers the
// names, order and reading of members that an empty text such as {} does not mention.
TEST(GoldenJson, EveryRecordEmptyAndFull) {
  // Records() returns a temporary, which the range-for keeps alive until the loop ends, so g may
  // refer into it without copying a row.
  for (const Golden& g : Records()) {
    // Names the row in the failures of this pass only; the trace is dropped when the loop body
    // ends. Without it, a failure would give just the place of the check, which is the same for
    // all records.
    SCOPED_TRACE(g.name);
    // EXPECT rather than ASSERT lets the second check and the later rows still run, so one run
    // lists all records that a change to a shared writer has affected. Example:
    // FileBasicHashRequest must give {"hashType":null,"path":""}. If unset optional texts were
    // dropped, it would give {"path":""} and fail here, while the next check would still pass.
    EXPECT_EQ(g.writeEmpty(), g.empty);
    // The two ends are compared byte by byte, not as JSON values, so the same members in another
    // order fail too: {"jobKey":"jobKey-v","deviceId":"deviceId-v"} is not accepted for
    // FileJobKey. The input is fixed text, so a name misspelled alike in the reader and the writer
    // cannot cancel out.
    EXPECT_EQ(g.roundTrip(g.full), g.full);
  }
}

}  // namespace
}  // namespace larimo::models
