// Message routers: a request's Message header picks its handler by action and path.
// MsgRouter serves single messages of the local port (keyed header framing) and hands its
// handlers the header reader; MuxRouter serves requests on streams and connections
// (length-prefixed framing) and hands its handlers the connection. Matching is exact and
// case-sensitive, without clean-up or redirects. A miss closes the connection and answers
// "path not found"; a hit leaves the connection to the handler.
//
// Routes are registered while the application is built, before serving; serving may then run
// on many tasks at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/net/conn.h"
#include "conn/header.h"
#include "message/msg.h"
#include "msgrouter/tree.h"

namespace larimo::msgrouter {

extern const Error& ErrPathNotFound;  // "path not found"

using MsgHandle = std::function<Status(const ContextPtr&, const message::Message&,
                                       conn::MessageHeaderReader&, const Params&)>;
using MuxHandle = std::function<Status(const ContextPtr&, const message::Message&,
                                       const net::ConnPtr&, const Params&)>;

namespace internal {

// Route trees per action, and the handlers they number.
template <typename H>
class Routes {
 public:
  void Handle(const std::string& action, std::string_view path, H handle);
  const H* Find(const message::Message& m, Params* params) const;

 private:
  std::map<std::string, std::unique_ptr<RouteTree>, std::less<>> trees_;
  std::vector<H> handles_;
};

}  // namespace internal

class MsgRouter {
 public:
  // A path that is empty or does not begin with "/" stops the process.
  void Handle(const std::string& action, std::string_view path, MsgHandle handle) {
    routes_.Handle(action, path, std::move(handle));
  }
  Status ServeMessage(const ContextPtr& ctx, const message::Message& header,
                      conn::MessageHeaderReader& reader) const;

 private:
  internal::Routes<MsgHandle> routes_;
};

class MuxRouter {
 public:
  void Handle(const std::string& action, std::string_view path, MuxHandle handle) {
    routes_.Handle(action, path, std::move(handle));
  }
  Status ServeMux(const ContextPtr& ctx, const message::Message& header,
                  const net::ConnPtr& conn) const;

 private:
  internal::Routes<MuxHandle> routes_;
};

}  // namespace larimo::msgrouter
