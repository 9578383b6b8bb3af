/*
 * Picks a handler by a message's action and path, then runs it. Registration keeps the handlers in
 * one vector and gives the action's route tree only an index; a request goes the other way, from
 * action to tree, from path to index, from index to handler. Both routers share this lookup and
 * differ in what they pass to the handler.
 */
#include "msgrouter/router.h"

namespace larimo::msgrouter {

const Error& ErrPathNotFound = *new Error(NewError("path not found"));

namespace internal {

template <typename H>
void Routes<H>::Handle(const std::string& action, std::string_view path, H handle) {
  if (path.empty() || path[0] != '/') Fatalf("path must begin with '/' in path '{}'", path);
  auto& tree = trees_[action];
  if (!tree) tree = std::make_unique<RouteTree>();
  handles_.push_back(std::move(handle));
  tree->Add(path, static_cast<int>(handles_.size() - 1));
}

// The result points into handles_, so a later Handle call, which may reallocate the vector, would
// invalidate it.
template <typename H>
const H* Routes<H>::Find(const message::Message& m, Params* params) const {
  auto it = trees_.find(m.Action);
  if (it == trees_.end()) return nullptr;
  // On a miss, params may already hold values from the part of the path that matched.
  int h = it->second->Lookup(m.Path, params);
  return h < 0 ? nullptr : &handles_[static_cast<size_t>(h)];
}

// The member bodies are visible only in this source file, so both handler types must be
// instantiated here.
template class Routes<MsgHandle>;
template class Routes<MuxHandle>;

}  // namespace internal

Status MsgRouter::ServeMessage(const ContextPtr& ctx, const message::Message& header,
                               conn::MessageHeaderReader& reader) const {
  Params params;
  const MsgHandle* h = routes_.Find(header, &params);
  if (h == nullptr) {
    reader.OrigConn()->Close().IgnoreError();
    return ErrPathNotFound;
  }
  return (*h)(ctx, header, reader, params);
}

Status MuxRouter::ServeMux(const ContextPtr& ctx, const message::Message& header,
                           const net::ConnPtr& conn) const {
  Params params;
  const MuxHandle* h = routes_.Find(header, &params);
  if (h == nullptr) {
    conn->Close().IgnoreError();
    return ErrPathNotFound;
  }
  return (*h)(ctx, header, conn, params);
}

}  // namespace larimo::msgrouter
