// Starting the program at log-in: a desktop entry named after the shortcut in the
// freedesktop autostart folder ($XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart).
#pragma once

#include <string>

#include "base/result.h"

namespace larimo::platform {

class AutoStart {
 public:
  // `name` is the shortcut's name ("LarimoCloud"), `target` the executable to start.
  // `folder` overrides the autostart folder (tests).
  AutoStart(std::string name, std::string target, std::string folder = {});

  const std::string& Path() const { return path_; }
  bool Exists() const;
  // Makes the folder when missing and writes the entry (replacing an older one).
  Status Enable() const;
  Status Disable() const;

 private:
  std::string target_;
  std::string folder_;
  std::string path_;
};

// The autostart folder of the current user.
std::string AutoStartFolder();

}  // namespace larimo::platform
