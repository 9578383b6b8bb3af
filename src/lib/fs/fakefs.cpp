#include "lib/fs/fakefs.h"

#include "lib/fs/wrappers.h"

namespace larimo::fs {

FilesystemPtr NewFakeFilesystem(std::string_view uri) {
  return NewErrorFilesystem(NewError("not implemented"), FilesystemType::kFake, uri);
}

}  // namespace larimo::fs
