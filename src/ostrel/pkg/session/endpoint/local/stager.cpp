/*
 * Rebuilds file contents in a private folder and hands them out by path and digest. Sink makes the
 * root on first use and opens a temporary file in it; writes go to that file and, in step, to the
 * stager's one digester, and Close renames the file to the name pathForStaging derives from the
 * final digest. Provide computes the same name and checks only that it exists. Because the
 * digester is shared and Sink resets it, one sink must be closed before the next is opened. wipe
 * ends a pass by renaming the root and leaving its removal to a background task.
 */
#include "ostrel/pkg/session/endpoint/local/stager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/task.h"
#include "lib/fs/basicfs.h"
#include "ostrel/pkg/filesystem/directory.h"
#include "ostrel/pkg/filesystem/open.h"
#include "ostrel/pkg/filesystem/paths.h"

namespace larimo::ostrel::session::local {

namespace {

// A prefix is one byte in hexadecimal, so there are at most 256 of them and the set never has to
// rehash.
constexpr size_t kPrefixCapacityHint = 256;
constexpr std::string_view kStagingTemporaryPrefix = "staging";
constexpr std::string_view kWipedSuffix = "-wiped";

void RemoveAll(const std::string& path) {
  auto base = fs::NewFilesystem(fs::FilesystemType::kBasic, "/");
  (void)base->RemoveAll(path);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are read as unsigned because a negative char would give a negative index. For 0xaf
  // the shift gives 10, 'a', and the mask gives 15, 'f'.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

}  // namespace

Result<std::pair<std::string, std::string>> pathForStaging(std::string_view root,
                                                           std::string_view path,
                                                           std::string_view digest) {
  if (digest.empty()) return NewError("entry digest too short");
  auto hasher = sync::NewSHA1Hasher();
  hasher->Write(Bytes(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
  // Hashing the path keeps its slashes out of the file name and its length fixed. With a 20-byte
  // digest starting with 0xab, the file lies in "ab" and its name is 40 + 1 + 40 = 81 characters
  // long.
  std::string prefix = Hex(digest.substr(0, 1));
  std::string file =
      std::string(root) + "/" + prefix + "/" + Hex(hasher->Sum()) + "_" + Hex(digest);
  return std::make_pair(std::move(file), std::move(prefix));
}

// One file being staged: written to a temporary file in the root, then committed under
// the digest of what was written.
class stagingSink final : public rsync::WriteCloser {
 public:
  stagingSink(stager* owner, std::string path, std::string temporary,
              std::unique_ptr<filesystem::WritableFile> storage, uint64_t maximumSize)
      : stager_(owner),
        path_(std::move(path)),
        temporary_(std::move(temporary)),
        storage_(std::move(storage)),
        maximumSize_(maximumSize) {}

  larimo::Status Write(Bytes data) override {
    // currentSize_ never exceeds maximumSize_, so this subtraction cannot wrap, while adding the
    // sizes could when the limit is UINT64_MAX. With a limit of 4 and 3 bytes written, 1 byte
    // still fits and 2 are refused.
    if (maximumSize_ - currentSize_ < data.size()) return NewError("maximum file size reached");
    auto st = storage_->Write(data);
    // The file's Write is all or nothing.
    if (st) {
      // Digested only after the storage took the bytes, so the digest describes what the file
      // really holds.
      stager_->digester_->Write(data);
      currentSize_ += data.size();
    }
    return st;
  }

  larimo::Status Close() override {
    if (closed_) return NewError("staging sink already closed");
    closed_ = true;
    if (auto st = storage_->Close(); !st) {
      return Wrap(st.error(), "unable to close underlying storage");
    }
    auto target = pathForStaging(stager_->root_, path_, stager_->digester_->Sum());
    if (!target) {
      ::unlink(temporary_.c_str());
      return Wrap(target.error(), "unable to compute staging destination");
    }
    const auto& [file, prefix] = *target;
    if (!stager_->prefixCreated_.contains(prefix)) {
      if (auto st = stager_->EnsureDirectory(stager_->root_ + "/" + prefix); !st) {
        ::unlink(temporary_.c_str());
        return Wrap(st.error(), "unable to create prefix directory");
      }
      stager_->prefixCreated_.insert(prefix);
      stager_->rootCreated_ = true;
    }
    // The final name appears only through this rename, so Provide never finds a half-written file.
    // Replacing is allowed because the same path and content may already be staged, for example by
    // an earlier run.
    if (auto st = filesystem::Rename(nullptr, temporary_, nullptr, file,
                                     filesystem::RenameMode::kReplace);
        !st) {
      ::unlink(temporary_.c_str());
      return Wrap(st.error(), "unable to relocate file");
    }
    return Ok();
  }

 private:
  stager* stager_;
  std::string path_;
  std::string temporary_;
  std::unique_ptr<filesystem::WritableFile> storage_;
  uint64_t maximumSize_;
  uint64_t currentSize_ = 0;
  bool closed_ = false;
};

// wiped_ is built from the member root_, since the parameter has been moved from by then; root_
// must therefore stay declared before wiped_.
stager::stager(std::string root, bool hideRoot, std::unique_ptr<sync::Hasher> digester,
               uint64_t maximumFileSize)
    : root_(std::move(root)),
      hideRoot_(hideRoot),
      digester_(std::move(digester)),
      maximumFileSize_(maximumFileSize),
      wiped_(root_ + std::string(kWipedSuffix)) {
  prefixCreated_.reserve(kPrefixCapacityHint);
  // Left by a run that ended while removing it.
  struct stat st {};
  if (::lstat(wiped_.c_str(), &st) == 0) removeWipedInBackground();
}

stager::~stager() { awaitRemoval(); }

void stager::awaitRemoval() {
  std::shared_ptr<Signal> removal;
  {
    std::lock_guard<std::mutex> lock(removalLock_);
    removal = std::move(removal_);
  }
  if (removal) removal->Wait();
}

void stager::removeWipedInBackground() {
  auto done = std::make_shared<Signal>();
  {
    // Recorded before the task starts, so an awaitRemoval right after this call already has
    // something to wait for.
    std::lock_guard<std::mutex> lock(removalLock_);
    removal_ = done;
  }
  // The task holds copies of the path and the signal and touches no member.
  Go("ostrel-staging-removal", [path = wiped_, done] {
    RemoveAll(path);
    done->Set();
  });
}

Status stager::EnsureDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return Ok();
  const int err = errno;
  if (err != EEXIST) return fs::PathError("mkdir", dir, err);
  // Left by an earlier run that ended before its wipe: reuse it only when it is a real
  // folder of ours, so nobody can point staging somewhere else through a link.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fs::PathError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fs::PathError("mkdir", dir, EEXIST);
  }
  return Ok();
}

Result<std::unique_ptr<rsync::WriteCloser>> stager::Sink(std::string_view path) {
  if (!rootCreated_) {
    if (auto st = EnsureDirectory(root_); !st) {
      return Wrap(st.error(), "unable to create staging root");
    }
    if (hideRoot_) {
      if (auto st = filesystem::MarkHidden(root_); !st) {
        return Wrap(st.error(), "unable to make staging root as hidden");
      }
    }
    // Set only after both steps succeed, so a failed attempt is repeated by the next Sink.
    rootCreated_ = true;
  }
  auto dir = filesystem::OpenDirectory(root_, false);
  if (!dir) return Wrap(dir.error(), "unable to create temporary storage file");
  auto temp = dir->first->CreateTemporaryFile(kStagingTemporaryPrefix);
  if (!temp) return Wrap(temp.error(), "unable to create temporary storage file");
  std::string temporary = root_ + "/" + temp->first;
  digester_->Reset();
  return std::unique_ptr<rsync::WriteCloser>(std::make_unique<stagingSink>(
      this, std::string(path), std::move(temporary), std::move(temp->second), maximumFileSize_));
}

Result<std::string> stager::Provide(std::string_view path, std::string_view digest) {
  auto target = pathForStaging(root_, path, digest);
  if (!target) return Wrap(target.error(), "unable to compute staging path");
  struct stat st {};
  if (::lstat(target->first.c_str(), &st) != 0) {
    const int err = errno;
    Error e = fs::PathError("lstat", target->first, err);
    if (err == ENOENT) return e;
    return Wrap(e, "unable to query staged file metadata");
  }
  return target->first;
}

void stager::wipe() {
  // The known prefixes must be forgotten with the root, or Close would skip making their folders
  // and its rename would fail.
  prefixCreated_ = {};
  prefixCreated_.reserve(kPrefixCapacityHint);
  rootCreated_ = false;
  // The previous removal lets go of the wiped name first.
  awaitRemoval();
  auto moved =
      filesystem::Rename(nullptr, root_, nullptr, wiped_, filesystem::RenameMode::kNoReplace);
  if (moved) {
    removeWipedInBackground();
    return;
  }
  if (fs::IsNotExist(moved.error())) return;
  // Something at the wiped name that could not be removed: remove the root where it is.
  RemoveAll(root_);
}

}  // namespace larimo::ostrel::session::local
