/*
 * Provides two implementations of the Filesystem interface: one answers its operations with a
 * stored error, the other forwards calls to an inner file system and logs them. A logged call runs
 * on inner_ first, then its arguments and outcome become strings through the Text overloads, and
 * Line writes them if debugging is on. The caller gets back the very result the inner call gave.
 * Both classes are local to this file and are reached through the two factory functions at the
 * end.
 */
#include "lib/fs/wrappers.h"

#include <ctime>

#include "lib/fs/forwarding.h"
#include "lib/fs/log.h"

namespace larimo::fs {

namespace {

// Nothing here changes after construction, so a call gives the same answer however often it is
// made. The operations that return a Status or Result build it from err_, while the bool questions
// have no room for an error and answer false.
class ErrorFilesystem final : public Filesystem {
 public:
  // The URI is copied into a string of its own, so the view passed in need not outlive this call.
  ErrorFilesystem(Error err, FilesystemType type, std::string_view uri)
      : err_(std::move(err)), type_(type), uri_(uri) {}

  Status Chmod(std::string_view, FileMode) override { return err_; }
  Status Chtimes(std::string_view, WallTime, WallTime) override { return err_; }
  Result<FilePtr> Create(std::string_view) override { return err_; }
  Status CreateSymlink(std::string_view, std::string_view) override { return err_; }
  Result<std::vector<std::string>> DirNames(std::string_view) override { return err_; }
  Result<std::vector<std::string>> Glob(std::string_view) override { return err_; }
  Status Hide(std::string_view) override { return err_; }
  Status Lchown(std::string_view, int, int) override { return err_; }
  Result<FileInfoPtr> Lstat(std::string_view) override { return err_; }
  Status Mkdir(std::string_view, FileMode) override { return err_; }
  Status MkdirAll(std::string_view, FileMode) override { return err_; }
  Result<FilePtr> Open(std::string_view) override { return err_; }
  Result<FilePtr> OpenFile(std::string_view, int, FileMode) override { return err_; }
  Result<std::string> ReadSymlink(std::string_view) override { return err_; }
  Status Remove(std::string_view) override { return err_; }
  Status RemoveAll(std::string_view) override { return err_; }
  Status Rename(std::string_view, std::string_view) override { return err_; }
  Result<std::vector<std::string>> Roots() override { return err_; }
  bool SameFile(const FileInfo&, const FileInfo&) override { return false; }
  Result<FileInfoPtr> Stat(std::string_view) override { return err_; }
  bool SymlinksSupported() override { return false; }
  FilesystemType Type() override { return type_; }
  std::string URI() override { return uri_; }
  Status Unhide(std::string_view) override { return err_; }
  Status Walk(std::string_view, const WalkFunc&) override { return err_; }
  Result<WatchQueues> Watch(std::string_view, std::shared_ptr<const Matcher>, ContextPtr,
                            bool) override {
    return err_;
  }
  Result<std::vector<DirEntry>> ReadDir(std::string_view) override { return err_; }

 private:
  const Error err_;
  const FilesystemType type_;
  const std::string uri_;
};

// A nil error prints as "<nil>", so a successful call still fills the last field of its log line.
std::string Text(const Error& e) { return e ? e.message() : "<nil>"; }
std::string Text(FileMode m) { return m.String(); }
// A string literal passed to Text would choose this overload, because pointer to bool is a
// standard conversion and string_view needs a user-defined one. Pass a std::string or string_view
// to get the text itself.
std::string Text(bool b) { return b ? "true" : "false"; }
std::string Text(std::string_view s) { return std::string(s); }

// Prints local time with nine fractional digits, then the zone as offset and name.
std::string Text(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Integer division truncates toward zero, so a time before the epoch leaves a negative
  // remainder. For -1500000000 ns, secs is -1 and frac is -500000000; the correction makes them -2
  // and 500000000, which is the same instant.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm;
  // Fills the local struct instead of the buffer that localtime shares, so threads logging at once
  // do not overwrite each other.
  localtime_r(&secs, &tm);
  char date[64], zone[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  strftime(zone, sizeof zone, "%z %Z", &tm);
  // The zero padding keeps the fraction correct: 5000000 ns must print as ".005000000", not
  // ".5000000".
  return fmt::format("{}.{:09d} {}", date, frac, zone);
}

// Two names a and b give "[a b]", and an empty list gives "[]". Names are not quoted, so one that
// holds a space looks like two.
std::string Text(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += v[i];
  }
  return out + "]";
}

std::string Text(const FileInfoPtr& fi) {
  if (!fi) return "<nil>";
  // Doubled braces are literal ones in fmt, so the text has the form "&{name size mode time}".
  return fmt::format("&{{{} {} {} {}}}", fi->Name(), fi->Size(), fi->Mode().String(),
                     Text(fi->ModTime()));
}

std::string Text(const FilePtr& f) {
  if (!f) return "<nil>";
  return fmt::format("&{{{}}}", f->Name());
}

template <typename T>
std::string ValueText(const Result<T>& r) {
  // A failed Result has no value to dereference. Its error is logged in the field after this one.
  if (!r.ok()) return "<nil>";
  return Text(*r);
}

// The inner call comes first because the line also carries its outcome. Lines therefore appear in
// order of completion: if a Walk callback calls this same object, those lines come before the one
// for the Walk.
class LogFilesystem final : public ForwardingFilesystem {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;

  Status Chmod(std::string_view name, FileMode mode) override {
    Status r = inner_->Chmod(name, mode);
    Line("Chmod", name, Text(mode), Text(r.error()));
    return r;
  }
  Status Chtimes(std::string_view name, WallTime atime, WallTime mtime) override {
    Status r = inner_->Chtimes(name, atime, mtime);
    Line("Chtimes", name, Text(atime), Text(mtime), Text(r.error()));
    return r;
  }
  Result<FilePtr> Create(std::string_view name) override {
    auto r = inner_->Create(name);
    Line("Create", name, ValueText(r), Text(r.error()));
    return r;
  }
  Status CreateSymlink(std::string_view target, std::string_view name) override {
    Status r = inner_->CreateSymlink(target, name);
    Line("CreateSymlink", target, name, Text(r.error()));
    return r;
  }
  Result<std::vector<std::string>> DirNames(std::string_view name) override {
    auto r = inner_->DirNames(name);
    Line("DirNames", name, ValueText(r), Text(r.error()));
    return r;
  }
  Result<std::vector<std::string>> Glob(std::string_view pattern) override {
    auto r = inner_->Glob(pattern);
    Line("Glob", pattern, ValueText(r), Text(r.error()));
    return r;
  }
  Status Hide(std::string_view name) override {
    Status r = inner_->Hide(name);
    Line("Hide", name, Text(r.error()));
    return r;
  }
  Result<FileInfoPtr> Lstat(std::string_view name) override {
    auto r = inner_->Lstat(name);
    Line("Lstat", name, ValueText(r), Text(r.error()));
    return r;
  }
  Status Mkdir(std::string_view name, FileMode perm) override {
    Status r = inner_->Mkdir(name, perm);
    Line("Mkdir", name, Text(perm), Text(r.error()));
    return r;
  }
  Status MkdirAll(std::string_view name, FileMode perm) override {
    Status r = inner_->MkdirAll(name, perm);
    Line("MkdirAll", name, Text(perm), Text(r.error()));
    return r;
  }
  Result<FilePtr> Open(std::string_view name) override {
    auto r = inner_->Open(name);
    Line("Open", name, ValueText(r), Text(r.error()));
    return r;
  }
  Result<FilePtr> OpenFile(std::string_view name, int flags, FileMode mode) override {
    auto r = inner_->OpenFile(name, flags, mode);
    Line("OpenFile", name, fmt::format("{}", flags), Text(mode), ValueText(r), Text(r.error()));
    return r;
  }
  Result<std::string> ReadSymlink(std::string_view name) override {
    auto r = inner_->ReadSymlink(name);
    // A failed call logs an empty target here, where ValueText would write "<nil>".
    Line("ReadSymlink", name, r.ok() ? *r : std::string(), Text(r.error()));
    return r;
  }
  Status Remove(std::string_view name) override {
    Status r = inner_->Remove(name);
    Line("Remove", name, Text(r.error()));
    return r;
  }
  Status RemoveAll(std::string_view name) override {
    Status r = inner_->RemoveAll(name);
    Line("RemoveAll", name, Text(r.error()));
    return r;
  }
  Status Rename(std::string_view oldname, std::string_view newname) override {
    Status r = inner_->Rename(oldname, newname);
    Line("Rename", oldname, newname, Text(r.error()));
    return r;
  }
  Result<std::vector<std::string>> Roots() override {
    auto r = inner_->Roots();
    Line("Roots", ValueText(r), Text(r.error()));
    return r;
  }
  Result<FileInfoPtr> Stat(std::string_view name) override {
    auto r = inner_->Stat(name);
    Line("Stat", name, ValueText(r), Text(r.error()));
    return r;
  }
  bool SymlinksSupported() override {
    bool r = inner_->SymlinksSupported();
    Line("SymlinksSupported", Text(r));
    return r;
  }
  Status Unhide(std::string_view name) override {
    Status r = inner_->Unhide(name);
    Line("Unhide", name, Text(r.error()));
    return r;
  }
  Status Walk(std::string_view root, const WalkFunc& fn) override {
    Status r = inner_->Walk(root, fn);
    // A callback has no text form, so the address of the caller's function object stands in for
    // it.
    Line("Walk", root, fmt::format("{}", static_cast<const void*>(&fn)), Text(r.error()));
    return r;
  }
  Result<WatchQueues> Watch(std::string_view name, std::shared_ptr<const Matcher> matcher,
                            ContextPtr ctx, bool ignorePerms) override {
    // The address is taken before the call because moving the shared pointer out leaves it null,
    // and the line would then show a null matcher.
    std::string m = fmt::format("{}", static_cast<const void*>(matcher.get()));
    auto r = inner_->Watch(name, std::move(matcher), std::move(ctx), ignorePerms);
    Line("Watch", name, m, Text(ignorePerms), Text(r.error()));
    return r;
  }
  // Walks list folders through DirNames and Lstat here, so that each of them is logged.
  Result<std::vector<DirEntry>> ReadDir(std::string_view name) override {
    // The qualified call runs the base version on this object, so its virtual calls reach the
    // overrides above. Forwarding to inner_ would leave them out of the log.
    return Filesystem::ReadDir(name);
  }

 private:
  // Takes any number of values and picks a Text overload for each by its type, so a new kind of
  // argument needs an overload or must arrive as a string.
  template <typename... Args>
  void Line(std::string_view op, const Args&... values) {
    const logger::Logger& log = FsLog();
    // Asked on every call, so the switch also works on a wrapper that already exists. Texts that
    // the callers build for their arguments are made before this check.
    if (!log.DebugOn()) return;
    // The order of fields is fixed: a constant first word, type, URI, operation, then the values
    // with the error last. The tests pick fields by position.
    log.Debugln("unknown", String(inner_->Type()), inner_->URI(), op, Text(values)...);
  }
};

}  // namespace

FilesystemPtr NewErrorFilesystem(Error err, FilesystemType type, std::string_view uri) {
  return std::make_shared<ErrorFilesystem>(std::move(err), type, uri);
}

// The overrides use inner without a null check, so it must not be null.
FilesystemPtr NewLogFilesystem(FilesystemPtr inner) {
  return std::make_shared<LogFilesystem>(std::move(inner));
}

}  // namespace larimo::fs
