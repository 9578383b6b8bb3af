/*
 * Serves the file, recent, star and raw-file HTTP routes on top of one FileExplorer. NewFileRouter
 * binds paths to handlers that share a pattern: read the JSON body or the parameters, check the
 * fields the route needs, call the explorer or its action database, write the answer and return a
 * Status. Wrapped turns a failed Status into the error response, so a handler must return its
 * error before it has written anything. The raw-file route is the exception: it is bound without
 * Wrapped.
 */
#include "fileserve/fileserve.h"

#include <charconv>

#include "api/errors.h"
#include "api/virtual_path.h"
#include "fileserve/resp.h"
#include "models/file_records.h"
#include "models/recent_records.h"
#include "utils/timetext.h"

namespace larimo::fileserve {

// The logger is made on the first call and shared afterwards; the static local makes that first
// call happen once even with several threads.
const logger::Logger& FileserveLog() {
  static const logger::Logger kLog = logger::Facility("fileserve", "fileserve logging");
  return kLog;
}

namespace {

// Allocated and never freed, so the reference stays valid while other statics are destroyed at
// exit.
const Error& ErrInvalidParam = *new Error(NewError("invalid param"));

// Reads the request body into a fresh record; every failure reads "param invalid: ...".
// Records are not validated as a whole: each route checks the fields it needs.
template <typename T>
Result<T> ReadBody(http::Request& r) {
  // The body is read whole before it is parsed, with kMaxJsonBody as the bound given to the read.
  auto body = ReadAll(*r.body, kMaxJsonBody);
  if (!body.ok()) return Wrap(body.error(), "param invalid");
  auto rec = models::ReadRecord<T>(*body);
  if (!rec.ok()) return Wrap(rec.error(), "param invalid");
  return rec;
}

// For fields whose absence must be told from an empty value. Callers pass has_value(), so a
// destination of "" counts as present and goes on to the explorer, while a missing one fails here
// with the field's name.
Status Required(bool present, std::string_view name) {
  if (present) return Ok();
  return Errorf("param invalid: {}", models::RequiredError(name).Text());
}

// A list that is not set becomes an empty one, so the handlers need no null check and the explorer
// decides what an empty list means.
std::vector<std::string> Texts(const models::TextList& l) {
  return l ? *l : std::vector<std::string>{};
}

// Streams the entries into a string, not to the client. When the listing fails halfway, the
// unfinished JSON is dropped with the string and Wrapped can still send a proper error.
Status FileList(http::ResponseWriter& w, http::Request& r, const http::Params&,
                api::FileExplorer& ex) {
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadBody<models::FileBasicListRequest>(r));
  // The FileBasicListResponse form, written straight from the entries as they are listed:
  // a large folder is neither held as records nor copied into shared ones first.
  std::string out;
  json::Writer jw(&out);
  jw.BeginObject();
  jw.Key("result");
  jw.BeginObject();
  jw.Key("entries");
  jw.BeginArray();
  bool sized = false;
  LARIMO_RETURN_IF_ERROR(ex.ListDirEach(r.Context(), req.Path, req.Order, req.Filter,
                                        [&](const models::FileBasicEntry& e, size_t count) {
                                          // The first entry brings the count, and space is
                                          // reserved once from it: 100 entries give 64 + 100 * 320
                                          // = 32064 bytes. This is only an estimate; longer
                                          // entries make the string grow as usual.
                                          if (!sized) out.reserve(64 + count * 320);
                                          sized = true;
                                          e.WriteJson(jw);
                                        }));
  jw.EndArray();
  jw.EndObject();
  // Reached only after the whole listing succeeded, so the success code never follows a partial
  // list.
  jw.MemberInt("success", 0);
  jw.EndObject();
  // The writer holds a pointer to the string, so it is moved away only after the last write.
  WriteJson(w, 200, std::move(out));
  return Ok();
}

// The paths are not checked here: a missing list reaches Delete as an empty one.
Status FileRemove(http::ResponseWriter& w, http::Request& r, const http::Params&,
                  api::FileExplorer& ex) {
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadBody<models::FileBasicRemoveRequest>(r));
  LARIMO_RETURN_IF_ERROR(ex.Delete(r.Context(), Texts(req.Paths)));
  RespSuccess(w);
  return Ok();
}

Status CreateFolder(http::ResponseWriter& w, http::Request& r, const http::Params&,
                    api::FileExplorer& ex) {
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadBody<models::FileBasicCreateFolderRequest>(r));
  LARIMO_RETURN_IF_ERROR(ex.Mkdir(r.Context(), req.Path, static_cast<uint32_t>(req.Mode)));
  RespSuccess(w);
  return Ok();
}

// Serves the copy, move and download routes, which differ only in the flag. The target device and
// the session have no parameter in Copy and Move, so they travel as context values.
Status CopyOrMove(http::ResponseWriter& w, http::Request& r, api::FileExplorer& ex, bool move) {
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadBody<models::FileBasicCopyRequest>(r));
  ContextPtr ctx = r.Context();
  std::string target = r.header.Get("TARGETDEVICE");
  // An absent header leaves the context value unset instead of storing an empty string; the
  // session below is treated the same way.
  if (!target.empty()) ctx = WithValue(ctx, api::kContextTargetDevice, target);
  std::string session = api::FindSessionId(r);
  if (!session.empty()) ctx = WithValue(ctx, api::kContextSessionId, session);
  auto jobs = move ? ex.Move(ctx, Texts(req.Paths), req.Destination, req.SingleFileName, false)
                   : ex.Copy(ctx, Texts(req.Paths), req.Destination, req.SingleFileName, false);
  if (!jobs.ok()) return jobs.error();
  models::FileBasicCopyResponse resp;
  resp.result = std::make_shared<models::FileBasicCopyResponseResult>();
  // With no jobs the field stays unset, which is not the same as an empty list. The keys are moved
  // out, so the job list must not be read afterwards.
  if (!jobs->empty()) {
    std::vector<models::Ref<models::FileJobKey>> list;
    for (auto& j : *jobs) list.push_back(std::make_shared<models::FileJobKey>(std::move(j)));
    resp.result->Jobs = std::move(list);
  }
  RespJson(200, resp, w);
  return Ok();
}

Status FileChmod(http::ResponseWriter& w, http::Request& r, const http::Params&,
                 api::FileExplorer& ex) {
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadBody<models::FileBasicChmodRequest>(r));
  // The client has to say whether the change covers whole folders; leaving the field out is an
  // error and not a silent "false". After this check the fallback in value_or is not used.
  LARIMO_RETURN_IF_ERROR(Required(req.Recursive.has_value(), "recursive"));
  LARIMO_RETURN_IF_ERROR(ex.Chmod(r.Context(), Texts(req.Paths), static_cast<uint32_t>(req.Mode),
                                  req.Recursive.value_or(false)));
  RespSuccess(w);
  return Ok();
}

Status FileCheckModTime(http::ResponseWriter& w, http::Request& r, const http::Params&,
                        api::FileExplorer& ex) {
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadBody<models::FileBasicCheckModTimeRequest>(r));
  // The time arrives as text and is parsed before the explorer is asked, so a bad one is reported
  // like a malformed body.
  auto t = utils::StringToTime(req.ModifiedTick);
  if (!t.ok()) return Wrap(t.error(), "param invalid");
  LARIMO_ASSIGN_OR_RETURN(bool need, ex.CheckModTime(r.Context(), req.Path, *t));
  models::FileBasicCheckModTimeResponse resp;
  resp.result = std::make_shared<models::FileBasicCheckModTimeResponseResult>();
  resp.result->NeedModified = need;
  RespJson(200, resp, w);
  return Ok();
}

Status FileHash(http::ResponseWriter& w, http::Request& r, const http::Params&,
                api::FileExplorer& ex) {
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadBody<models::FileBasicHashRequest>(r));
  // Only the presence of the type is checked here; whether it names a known hash is left to Hash.
  LARIMO_RETURN_IF_ERROR(Required(req.HashType.has_value(), "hashType"));
  LARIMO_ASSIGN_OR_RETURN(std::string hash,
                          ex.Hash(r.Context(), req.Path, req.HashType.value_or("")));
  models::FileBasicHashResponse resp;
  resp.result = std::make_shared<models::FileBasicHashResponseResult>();
  resp.result->HashValue = hash;
  RespJson(200, resp, w);
  return Ok();
}

Status FileCompress(http::ResponseWriter& w, http::Request& r, const http::Params&,
                    api::FileExplorer& ex) {
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadBody<models::FileBasicCompressRequest>(r));
  // The destination must be present, but a missing list of sources passes as empty. Success is
  // written only after Compress has returned without an error.
  LARIMO_RETURN_IF_ERROR(Required(req.Destination.has_value(), "destination"));
  LARIMO_RETURN_IF_ERROR(
      ex.Compress(r.Context(), Texts(req.Paths), req.Destination.value_or(""), req.SingleFileName));
  RespSuccess(w);
  return Ok();
}

Status FileDecompress(http::ResponseWriter& w, http::Request& r, const http::Params&,
                      api::FileExplorer& ex) {
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadBody<models::FileBasicDecompressRequest>(r));
  // The checks run in order, so a request that lacks both fields is told about the path only.
  LARIMO_RETURN_IF_ERROR(Required(req.Path.has_value(), "path"));
  LARIMO_RETURN_IF_ERROR(Required(req.Destination.has_value(), "destination"));
  LARIMO_RETURN_IF_ERROR(
      ex.Decompress(r.Context(), req.Path.value_or(""), req.Destination.value_or("")));
  RespSuccess(w);
  return Ok();
}

// Serves both timeline routes. On the image route the client's filter is ignored: a request with
// the filter "video" still lists "image".
Status Timeline(http::ResponseWriter& w, http::Request& r, api::FileExplorer& ex, bool image) {
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadBody<models::FileBasicTimelineRequest>(r));
  LARIMO_RETURN_IF_ERROR(Required(req.RootName.has_value(), "rootName"));
  std::string filter = image ? "image" : req.Filter;
  LARIMO_ASSIGN_OR_RETURN(auto page, ex.Timeline(req.RootName.value_or(""), filter, req.Position,
                                                 static_cast<int>(req.PageSize)));
  models::FileBasicTimelineResponse resp;
  resp.result = std::make_shared<models::FileBasicTimelineResponseResult>();
  std::vector<models::Ref<models::FileBasicEntry>> list;
  for (auto& e : page.entries)
    list.push_back(std::make_shared<models::FileBasicEntry>(std::move(e)));
  // Set even when the page is empty, unlike the jobs of a copy, so the client gets a list in
  // either case.
  resp.result->Entries = std::move(list);
  resp.result->Next = page.next;
  // The total is sent as text, not as a JSON number.
  resp.result->Total = std::to_string(page.total);
  RespJson(200, resp, w);
  return Ok();
}

Status RecentGroupList(http::ResponseWriter& w, http::Request&, const http::Params&,
                       api::FileExplorer& ex) {
  auto db = ex.GetActionDB();
  // An explorer may have no action database; the recent and star list handlers then answer "not
  // supported" instead of using a null pointer.
  if (!db) return api::ErrNotSupported;
  LARIMO_ASSIGN_OR_RETURN(auto resp, db->FetchRecentActionGroups());
  RespJson(200, resp, w);
  return Ok();
}

Status RecentGroupDelete(http::ResponseWriter& w, http::Request&, const http::Params& p,
                         api::FileExplorer& ex) {
  std::string id = p.ByName("groupId");
  if (id.empty()) return ErrInvalidParam;
  int64_t v = 0;
  // from_chars stops at the first character that doesn't fit, so the end is compared as well:
  // "12x" yields 12 but stops before the "x" and is refused. A number too large for 64 bits sets
  // the error code and gets the same answer.
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (ec != std::errc() || end != id.data() + id.size())
    return Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", id);
  // Looked up after the id is parsed, so a malformed id gives the same error with or without a
  // database.
  auto db = ex.GetActionDB();
  if (!db) return api::ErrNotSupported;
  LARIMO_RETURN_IF_ERROR(db->DeleteByGroupId(static_cast<uint64_t>(v)));
  RespSuccess(w);
  return Ok();
}

Status RecentActionList(http::ResponseWriter& w, http::Request& r, const http::Params&,
                        api::FileExplorer& ex) {
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadBody<models::RecentActionListRequest>(r));
  auto db = ex.GetActionDB();
  if (!db) return api::ErrNotSupported;
  // A positive position continues an earlier page, otherwise the group id is the start: position 0
  // with group 7 starts at 7, position 42 with group 7 at 42.
  int64_t start = req.Position > 0 ? req.Position : req.ActionGroupID;
  LARIMO_ASSIGN_OR_RETURN(
      auto resp, db->FetchActions(static_cast<uint64_t>(start), static_cast<int>(req.PageSize)));
  RespJson(200, resp, w);
  return Ok();
}

Status StarAdd(http::ResponseWriter& w, http::Request& r, const http::Params&,
               api::FileExplorer& ex) {
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadBody<models::StarAddRequest>(r));
  LARIMO_RETURN_IF_ERROR(ex.AddStar(r.Context(), req.Path));
  RespSuccess(w);
  return Ok();
}

Status StarList(http::ResponseWriter& w, http::Request& r, const http::Params&,
                api::FileExplorer& ex) {
  auto db = ex.GetActionDB();
  if (!db) return api::ErrNotSupported;
  std::string next = r.QueryFirst("next");
  std::string size = r.QueryFirst("pageSize");
  int pageSize = 0;
  auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), pageSize);
  // A missing or malformed size counts as 0 and is no error. The reset matters for text such as
  // "20x", where from_chars has already stored 20 before it stops.
  if (ec != std::errc() || end != size.data() + size.size()) pageSize = 0;
  LARIMO_ASSIGN_OR_RETURN(auto resp, db->FetchStars(next, pageSize));
  RespJson(200, resp, w);
  return Ok();
}

// Adapts a FileFn to the router's handler type. The closure shares ownership of the explorer,
// which therefore lives at least as long as the handler.
http::Handle Wrapped(FileFn fn, std::shared_ptr<api::FileExplorer> ex) {
  return [fn = std::move(fn), ex = std::move(ex)](http::ResponseWriter& w, http::Request& r,
                                                  const http::Params& p) {
    Status st = fn(w, r, p, *ex);
    if (!st.ok()) {
      // Logged at debug level only; the client gets the same error in the response, under one
      // common code and scope.
      FileserveLog().Debugf("path={} err={}", r.path, st.error());
      RespError(kFileErrorCode, kFileErrorScope, st.error(), w);
    }
  };
}

}  // namespace

std::shared_ptr<http::Router> NewFileRouter(std::shared_ptr<api::FileExplorer> explorer) {
  auto router = std::make_shared<http::Router>();
  // Captures by reference, which is fine because it is used only inside this function. What the
  // router keeps is the handler made by Wrapped, with its own copy of the explorer pointer.
  auto post = [&](std::string_view path, FileFn fn) {
    router->POST(path, Wrapped(std::move(fn), explorer));
  };
  post("/api/file/basic/list/", FileList);
  post("/api/file/basic/remove/", FileRemove);
  post("/api/file/basic/createFolder/", CreateFolder);
  // Kept in a variable because two paths use it. Passing it to post copies it, so the move inside
  // post leaves this one usable for the download route.
  FileFn copy = [](http::ResponseWriter& w, http::Request& r, const http::Params&,
                   api::FileExplorer& ex) { return CopyOrMove(w, r, ex, false); };
  post("/api/file/basic/copy/", copy);
  post("/api/file/basic/move/", [](http::ResponseWriter& w, http::Request& r, const http::Params&,
                                   api::FileExplorer& ex) { return CopyOrMove(w, r, ex, true); });
  post("/api/file/basic/chmod/", FileChmod);
  post("/api/file/basic/checkModTime/", FileCheckModTime);
  post("/api/file/basic/hash/", FileHash);
  post("/api/file/basic/compress/", FileCompress);
  post("/api/file/basic/decompress/", FileDecompress);
  post("/api/file/basic/upload/", FileUpload);
  // A download is the same operation as a copy; what sets it apart can only come from the request
  // itself.
  post("/api/file/basic/download/", copy);
  post("/api/file/basic/timeline/",
       [](http::ResponseWriter& w, http::Request& r, const http::Params&, api::FileExplorer& ex) {
         return Timeline(w, r, ex, false);
       });
  post("/api/file/image/timeline/",
       [](http::ResponseWriter& w, http::Request& r, const http::Params&, api::FileExplorer& ex) {
         return Timeline(w, r, ex, true);
       });
  http::RouterGet(*router, "/api/recent/actionGroup/list/", Wrapped(RecentGroupList, explorer));
  // The name after the colon must stay the one that RecentGroupDelete asks ByName for, or the id
  // would be empty and each request refused.
  router->DELETE("/api/recent/actionGroup/:groupId/", Wrapped(RecentGroupDelete, explorer));
  post("/api/recent/action/list/", RecentActionList);
  post("/api/star/action/add/", StarAdd);
  http::RouterGet(*router, "/api/star/action/list/", Wrapped(StarList, explorer));
  // ServeRaw hands no Status back to this closure, so Wrapped's error response doesn't apply and
  // the closure holds the explorer itself.
  http::RouterGet(*router, "/fileserve/*filepath",
                  [explorer](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
                    ServeRaw(w, r, p, *explorer);
                  });
  router->GET("/imageonline/:img/*filepath", Wrapped(ImageOnline, explorer));
  return router;
}

}  // namespace larimo::fileserve
