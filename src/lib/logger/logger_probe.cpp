// Child process of logger_test: exercises the process loggers as they are made at start,
// under the environment the test chose. Results go to standard output as "key=value" lines
// written straight to the descriptor, between the logger's own lines.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/logger/logger.h"

namespace {

using larimo::Bytes;
using larimo::Ok;
using larimo::Status;
namespace logger = larimo::logger;

void Say(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(STDOUT_FILENO, l.data(), l.size());
}

class FileWriter final : public larimo::Writer {
 public:
  explicit FileWriter(const char* path) : fd_(::open(path, O_WRONLY | O_CREAT | O_APPEND, 0600)) {}
  ~FileWriter() override { ::close(fd_); }
  using Writer::Write;
  Status Write(Bytes data) override {
    (void)!::write(fd_, data.data(), data.size());
    return Ok();
  }

 private:
  int fd_;
};

// argv: facility names. Reports each facility's debug state, then logs one line so the
// test sees the line form that follows.
int Trace(int argc, char** argv) {
  for (int i = 0; i < argc; i++) {
    logger::Logger l = logger::Facility(argv[i], "probe facility");
    Say(std::string(argv[i]) + "=" + (l.DebugOn() ? "on" : "off"));
  }
  logger::Default().Infoln("form");
  return 0;
}

// argv: two log file paths. Moves the default logger between standard output and the
// files and logs through both loggers at each step.
int Switch(char** argv) {
  logger::Logger l = logger::Facility("probe", "probe facility");
  logger::Logger app = logger::Facility("appbase", "Appbase log", /*secondary=*/true);
  l.Infof("before\tswitch{}", "\x01");
  auto first = std::make_shared<FileWriter>(argv[0]);
  Say(std::string("switch1=") + (logger::Switch(first) ? "true" : "false"));
  l.Infoln("in\tfile", "\x01");
  app.Infoln("secondary", "line");
  Say(std::string("switch2=") +
      (logger::Switch(std::make_shared<FileWriter>(argv[1])) ? "true" : "false"));
  l.Warnln("still first");
  Say(std::string("reset=") + (logger::Switch(nullptr) ? "true" : "false"));
  l.Infoln("back on stdout");
  Say(std::string("switch3=") + (logger::Switch(first) ? "true" : "false"));
  l.Infoln("again in file");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  if (std::strcmp(argv[1], "trace") == 0) return Trace(argc - 2, argv + 2);
  if (std::strcmp(argv[1], "switch") == 0 && argc == 4) return Switch(argv + 2);
  return 64;
}
