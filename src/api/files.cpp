/*
 * Reads text from a request context; a null context, an absent key or a value of another type
 * gives "".
 */
#include "api/files.h"

#include <any>

namespace larimo::api {

const char kContextTargetDevice[] = "TARGETDEVICE";
const char kContextSessionId[] = "SESSIONID";

std::string ContextText(const ContextPtr& ctx, const char* key) {
  if (!ctx) return {};
  std::any v = ctx->Value(key);
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  return {};
}

}  // namespace larimo::api
