/*
 * Replaces a file by preparing the new content under a temporary name in the same folder and
 * renaming it into place. The order carries the guarantee: write, flush, set the mode, close,
 * rename, then flush the folder.
 */
#include "ostrel/pkg/filesystem/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel/pkg/filesystem/open.h"

namespace larimo::ostrel::filesystem {

Status WriteFileAtomic(std::string_view path, std::string_view data, Mode mode) {
  size_t slash = path.find_last_of('/');
  // A bare "x" is placed in ".", and "/x" leaves an empty folder part, which the next line turns
  // into "/".
  std::string dirPath = slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
  if (dirPath.empty()) dirPath = "/";
  std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  fs::UniqueFd dfd(open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return Wrap(ErrnoError(errno, dirPath), "unable to create temporary file");
  Directory dir(std::move(dfd), dirPath);
  auto tmp = dir.CreateTemporaryFile(kAtomicWriteTemporaryNamePrefix);
  if (!tmp.ok()) return Wrap(tmp.error(), "unable to create temporary file");
  const std::string& name = tmp->first;
  auto& file = tmp->second;
  // Also used after Close has run: a second Close finds no descriptor and does nothing.
  auto fail = [&](const Error& err, const char* context) -> Status {
    (void)file->Close();
    (void)dir.RemoveFile(name);
    return Wrap(err, context);
  };
  if (Status st = file->Write(data); !st.ok()) {
    return fail(st.error(), "unable to write data to temporary file");
  }
  // Flushed before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (fdatasync(file->Descriptor()) != 0) {
    return fail(ErrnoError(errno, "fdatasync"), "unable to write data to temporary file");
  }
  if (fchmod(file->Descriptor(), mode & ModePermissionsMask) != 0) {
    return fail(ErrnoError(errno, "chmod"), "unable to change file permissions");
  }
  if (Status st = file->Close(); !st.ok())
    return fail(st.error(), "unable to close temporary file");
  if (Status st = Rename(&dir, name, &dir, leaf); !st.ok()) {
    return fail(st.error(), "unable to rename file");
  }
  // The rename lives in the folder: until the folder reaches the disk, a power loss can
  // bring back the old file.
  if (fsync(dir.Descriptor()) != 0) {
    // The temporary name is gone by now and the new content is in place, so there is nothing to
    // remove.
    return Wrap(ErrnoError(errno, dirPath), "unable to flush directory");
  }
  return Ok();
}

}  // namespace larimo::ostrel::filesystem
