// Problem: a step of a scan, stage or transition that failed at one path.
#pragma once

#include <string>

#include "base/result.h"

namespace larimo::ostrel::sync {

struct Problem {
  std::string path;
  std::string error;  // the full text of the error
};

// An absent problem fails "nil problem".
Status EnsureValid(const Problem* problem);

}  // namespace larimo::ostrel::sync
