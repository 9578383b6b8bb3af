// The content digest function of scans: reset, write, finish.
#pragma once

#include <memory>
#include <string>

#include "base/io.h"

namespace larimo::ostrel::sync {

class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void Reset() = 0;
  virtual void Write(Bytes data) = 0;
  // The digest of everything written since the last Reset.
  virtual std::string Sum() = 0;
};

// SHA-1, the sessions' digest (20 bytes).
std::unique_ptr<Hasher> NewSHA1Hasher();

}  // namespace larimo::ostrel::sync
