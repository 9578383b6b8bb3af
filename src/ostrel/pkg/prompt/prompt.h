// Prompters: whoever started a session operation can follow its progress through a
// prompter registered here, named by an identifier that the operation carries. The
// registry is process-wide and safe from any thread; messages to one prompter are handed
// over one at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larimo::ostrel::prompt {

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Shows one progress message.
  virtual Status Message(std::string_view text) = 0;
};

// Registers `prompter` and answers its new identifier.
std::string RegisterPrompter(std::shared_ptr<Prompter> prompter);
// Removes the prompter; messages already waiting for it fail "unable to acquire prompter".
void UnregisterPrompter(std::string_view identifier);

// Hands `text` to the prompter registered as `identifier`, waiting while it serves another
// message. The empty identifier does nothing and succeeds. Errors: "prompter not found",
// "unable to acquire prompter", and the prompter's own failure as "unable to message".
Status Message(std::string_view identifier, std::string_view text);

}  // namespace larimo::ostrel::prompt
