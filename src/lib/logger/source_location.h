// The source location of the calling code, for log lines and lock reports. This is
// std::source_location where the standard library provides it; clang 14 (which builds the
// fuzz targets) cannot use libstdc++'s, so there a stand-in with the same members takes
// the caller's file and line from compiler built-ins in its default arguments.
#pragma once

#if __has_include(<source_location>)
#include <source_location>
#endif

namespace larimo {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

}  // namespace larimo
