#include "lib/fs/basicfs.h"

namespace larimo::fs {

Result<WatchQueues> BasicFilesystem::Watch(std::string_view, std::shared_ptr<const Matcher>,
                                           ContextPtr, bool) {
  return NewError("not implemented");
}

}  // namespace larimo::fs
