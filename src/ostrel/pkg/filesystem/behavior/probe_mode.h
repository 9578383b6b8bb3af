// How the file-system behaviour probes decide: by probing the disk or by assuming.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larimo::ostrel::filesystem::behavior {

// Values outside the named ones can arrive from records and are kept as they are.
enum ProbeMode : int32_t {
  ProbeModeDefault = 0,
  ProbeModeProbe = 1,
  ProbeModeAssume = 2,
};

inline bool IsDefault(ProbeMode m) { return m == ProbeModeDefault; }
inline bool Supported(ProbeMode m) { return m == ProbeModeProbe || m == ProbeModeAssume; }

inline std::string_view Description(ProbeMode m) {
  switch (m) {
    case ProbeModeDefault:
      return "Default";
    case ProbeModeProbe:
      return "Probe";
    case ProbeModeAssume:
      return "Assume";
  }
  return "Unknown";
}

inline std::string String(ProbeMode m) {
  switch (m) {
    case ProbeModeDefault:
      return "ProbeModeDefault";
    case ProbeModeProbe:
      return "ProbeModeProbe";
    case ProbeModeAssume:
      return "ProbeModeAssume";
  }
  return std::to_string(static_cast<int32_t>(m));
}

// Parses the settings text ("probe", "assume"), letter case included; `m` is left alone on
// failure.
inline Status UnmarshalText(std::string_view text, ProbeMode* m) {
  if (text == "probe") {
    *m = ProbeModeProbe;
  } else if (text == "assume") {
    *m = ProbeModeAssume;
  } else {
    return Errorf("unknown probe mode specification: {}", text);
  }
  return Ok();
}

}  // namespace larimo::ostrel::filesystem::behavior
