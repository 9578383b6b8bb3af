/*
 * Answers what a file system preserves, either from fixed knowledge or by trying it on a
 * short-lived file. Each entry point checks the mode first, so an unsupported one ends in Fatal
 * before the disk is touched.
 */
#include "ostrel/pkg/filesystem/behavior/probe.h"

#include <sys/stat.h>

#include "ostrel/pkg/filesystem/open.h"

namespace larimo::ostrel::filesystem::behavior {

namespace {

void RequireSupported(ProbeMode mode) {
  if (!Supported(mode)) Fatal("invalid probe mode");
}

}  // namespace

Result<bool> PreservesExecutability(Directory& directory, ProbeMode mode) {
  RequireSupported(mode);
  if (mode == ProbeModeAssume) return true;
  auto tmp = directory.CreateTemporaryFile(kProbeFileNamePrefix);
  if (!tmp.ok()) return Wrap(tmp.error(), "unable to create test file");
  auto& [name, file] = *tmp;
  Result<bool> answer = false;
  struct stat st;
  if (fchmod(file->Descriptor(), 0700) != 0) {
    answer = Wrap(ErrnoError(errno, "chmod"), "unable to set test file permissions");
  } else if (fstat(file->Descriptor(), &st) != 0) {
    answer = Wrap(ErrnoError(errno, "stat"), "unable to read test file metadata");
  } else {
    // Reads back what was stored: permissions 0700 give true, while 0600 would mean the execute
    // bit was lost.
    answer = (st.st_mode & 0100) != 0;
  }
  (void)file->Close();
  // A removal failure is reported only when the probe itself succeeded; otherwise the earlier
  // error is the one returned.
  if (Status st2 = directory.RemoveFile(name); !st2.ok() && answer.ok()) {
    return Wrap(st2.error(), "unable to remove test file");
  }
  return answer;
}

Result<bool> PreservesExecutabilityByPath(std::string_view path, ProbeMode mode) {
  RequireSupported(mode);
  if (mode == ProbeModeAssume) return true;
  auto d = OpenDirectory(path, false);
  if (!d.ok()) return Wrap(d.error(), "unable to open directory");
  // The opened directory is held by d until the probe has returned.
  return PreservesExecutability(*d->first, mode);
}

Result<bool> DecomposesUnicode(Directory&, ProbeMode mode) {
  RequireSupported(mode);
  return false;
}

}  // namespace larimo::ostrel::filesystem::behavior
