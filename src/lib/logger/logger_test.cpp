/*
 * Checks the logger in two ways. The in-process tests build a fresh logger over a recording writer
 * and look at what each call wrote. The process loggers are fixed at start, so their tests run a
 * probe program with chosen arguments and environment, then read its standard output and log
 * files. Both kinds compare the time prefix with a small digit matcher, so no test depends on the
 * clock.
 */
#include "lib/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "lib/logger/child_for_test.h"

namespace larimo::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_child::ReadWholeFile;
using testing_child::RunChild;

// Keeps every Write call as one entry, so a test can see what one line write carried.
class RecordingWriter final : public Writer {
 public:
  using Writer::Write;
  // Stores a copy of the bytes under the lock, since the concurrency test logs from several
  // threads at once.
  Status Write(Bytes data) override {
    std::lock_guard<std::mutex> lock(mu);
    writes.emplace_back(AsText(data));
    return Ok();
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu);
    std::string s;
    for (auto& w : writes) s += w;
    return s;
  }
  std::string Last() {
    std::lock_guard<std::mutex> lock(mu);
    return writes.empty() ? "" : writes.back();
  }
  // Guards writes. A test may read writes directly only after it has joined its logging threads.
  std::mutex mu;
  std::vector<std::string> writes;
};

// A separate logger for each test, so debug state and handlers do not carry over. out stands
// before root because root's initializer uses it, and members are initialized in order of
// declaration.
struct Fixture {
  std::shared_ptr<RecordingWriter> out = std::make_shared<RecordingWriter>();
  Logger root = NewLogger(out);
};

// Matches `s` against `shape`: '#' is one digit, '*' one or more digits, anything else
// itself. With `prefix`, `s` may go on after the shape.
bool Shaped(std::string_view s, std::string_view shape, bool prefix = false) {
  // Position in s. '*' takes every digit it can and never gives one back, so a '*' directly
  // followed by '#' could not match. "12:05:09 INFO" against the short form uses up nine
  // characters and then needs prefix to pass.
  size_t i = 0;
  for (char c : shape) {
    // Tests the bound first, so a string that ends early is a mismatch and not a read past its
    // end.
    auto digit = [&] { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
    if (c == '#' || c == '*') {
      if (!digit()) return false;
      i++;
      while (c == '*' && digit()) i++;
    } else {
      if (i >= s.size() || s[i] != c) return false;
      i++;
    }
  }
  return prefix || i == s.size();
}
// Nine characters with the closing blank; the concurrency test skips the same nine before it scans
// a line.
constexpr std::string_view kShortForm = "##:##:## ";
// The number goes into the shape as plain digits with ": " behind it, so 17 does not match a line
// logged at 170.
std::string LongFormAt(int line) {
  return "####/##/## ##:##:##.###### logger_test.cpp:" + std::to_string(line) + ": ";
}

TEST(Logger, ShortFormCarriesTimeOfDayOnly) {
  Fixture f;
  Logger l = f.root.NewFacility("fs", "Filesystem access");
  l.Infof("copied {} files", 3);
  EXPECT_TRUE(Shaped(f.out->Last(), kShortForm, true)) << f.out->Last();
  EXPECT_THAT(f.out->Last(), ::testing::EndsWith(" INFO: copied 3 files\n"));
  // The line does not name the facility.
  EXPECT_THAT(f.out->Last(), Not(HasSubstr("fs")));
}

TEST(Logger, LongFormNamesTheCallingLine) {
  Fixture f;
  Logger l = f.root.NewFacility("fs", "Filesystem access");
  // Does two jobs: it selects the long form, and it lets the Debugf and Debugln lines of l out at
  // all.
  f.root.SetDebug("fs", true);

  struct Case {
    std::function<int()> log;  // logs and returns the line of the call
    std::string level;
  };
  // Each call must stay on one line directly above its return, because __LINE__ - 1 names the line
  // before the return. A blank line or a wrapped call between them would make the case fail.
  const Case cases[] = {
      {[&] {
         l.Infof("x {}", 1);
         return __LINE__ - 1;
       },
       "INFO: x 1"},
      {[&] {
         l.Infoln("x", 1);
         return __LINE__ - 1;
       },
       "INFO: x 1"},
      {[&] {
         l.Debugf("x");
         return __LINE__ - 1;
       },
       "DEBUG: x"},
      {[&] {
         l.Debugln("x");
         return __LINE__ - 1;
       },
       "DEBUG: x"},
      {[&] {
         l.Verboseln(std::string("x"));
         return __LINE__ - 1;
       },
       "VERBOSE: x"},
      {[&] {
         // No values at all: the line still carries its level, the blank after the colon and the
         // line end.
         l.Warnln();
         return __LINE__ - 1;
       },
       "WARNING: "},
      {[&] {
         // The logger itself, not a facility, follows the same switch to the long form.
         f.root.Warnf("x");
         return __LINE__ - 1;
       },
       "WARNING: x"},
  };
  for (const Case& c : cases) {
    int line = c.log();
    std::string got = f.out->Last();
    SCOPED_TRACE(got);
    EXPECT_TRUE(Shaped(got, LongFormAt(line), true));
    EXPECT_THAT(got, ::testing::EndsWith(c.level + "\n"));
  }
}

TEST(Logger, LongFormHoldsWhileAnyFacilityIsInDebug) {
  Fixture f;
  Logger a = f.root.NewFacility("a", "");
  Logger b = f.root.NewFacility("b", "");
  struct Step {
    std::string facility;
    bool on;
    bool long_form;
  };
  // The repeated "off" steps matter. After both are on, a goes off twice while b stays on; a plain
  // counter would go 2, 1, 0 and drop to the short form too early. The form turns short only when
  // b goes off.
  const Step steps[] = {
      {"a", true, true},   {"b", true, true},   {"a", false, true}, {"a", false, true},
      {"b", false, false}, {"b", false, false}, {"b", true, true},
  };
  for (const Step& s : steps) {
    f.root.SetDebug(s.facility, s.on);
    b.Infoln("probe");  // lines of every facility take the same form
    std::string got = f.out->Last();
    SCOPED_TRACE(s.facility + (s.on ? " on" : " off"));
    // A long line starts with a four-digit year, so its third character is a digit where the short
    // form wants ':', and it cannot pass for the short form.
    EXPECT_EQ(Shaped(got, kShortForm, true), !s.long_form) << got;
  }
}

TEST(Logger, FacilityDebugLinesOnlyWhileOn) {
  Fixture f;
  Logger l = f.root.NewFacility("sync", "Mutexes");
  l.Debugln("hidden");
  l.Debugf("hidden {}", 1);
  // Looks at all output and not just the last entry: a hidden line must cause no write, not even
  // an empty one.
  EXPECT_EQ(f.out->All(), "");
  EXPECT_FALSE(l.DebugOn());

  f.root.Debugln("the logger itself always prints");
  EXPECT_THAT(f.out->Last(), HasSubstr("DEBUG: the logger itself always prints\n"));

  l.Infoln("info prints");
  EXPECT_THAT(f.out->Last(), HasSubstr("INFO: info prints\n"));

  f.root.SetDebug("sync", true);
  EXPECT_TRUE(l.ShouldDebug("sync"));
  l.Debugf("shown {}", 2);
  EXPECT_THAT(f.out->Last(), HasSubstr("DEBUG: shown 2\n"));
}

TEST(Logger, LnFormsSeparateEveryValueByOneBlank) {
  struct Case {
    std::function<void(const Logger&)> log;
    std::string want;
  };
  const std::string empty;
  // An empty string still counts as a value: two of them give one blank between nothing and
  // nothing, so "INFO: " is followed by one more blank. An Error without a failure prints as
  // <nil>.
  const Case cases[] = {
      {[](const Logger& l) { l.Infoln("a", "b"); }, "INFO: a b\n"},
      {[&](const Logger& l) { l.Infoln(empty, "b"); }, "INFO:  b\n"},
      {[&](const Logger& l) { l.Infoln("a", empty, "b"); }, "INFO: a  b\n"},
      {[&](const Logger& l) { l.Infoln(empty, empty); }, "INFO:  \n"},
      {[](const Logger& l) { l.Infoln(1, 2.5, true, 'c'); }, "INFO: 1 2.5 true c\n"},
      {[](const Logger& l) { l.Infoln(NewError("boom"), Error()); }, "INFO: boom <nil>\n"},
      {[](const Logger& l) { l.Infoln(); }, "INFO: \n"},
  };
  for (const Case& c : cases) {
    // A new recorder for each case, so Last cannot return the line of the case before.
    Fixture f;
    c.log(f.root);
    EXPECT_THAT(f.out->Last(), ::testing::EndsWith(c.want));
  }
}

TEST(Logger, LineEndAddedOnlyWhenMissing) {
  Fixture f;
  f.root.Infof("done\n");
  EXPECT_THAT(f.out->Last(), ::testing::EndsWith("INFO: done\n"));
  EXPECT_THAT(f.out->Last(), Not(::testing::EndsWith("\n\n")));
  // An empty message still makes a full line with its level and line end.
  f.root.Infof("");
  EXPECT_THAT(f.out->Last(), ::testing::EndsWith("INFO: \n"));
}

TEST(Logger, MismatchedFormatIsLoggedNotThrown) {
  Fixture f;
  // Two placeholders but one value. The raw format text must survive in the line, and the test
  // leaves the rest of the note after "(bad log format" open.
  f.root.Infof("{} and {}", 1);
  EXPECT_THAT(f.out->Last(), HasSubstr("INFO: {} and {} (bad log format"));
}

TEST(Logger, HandlersGetTheirLevelAndAbove) {
  Fixture f;
  std::vector<std::string> info_seen, debug_seen;
  // A handler gets the bare message without time or level, and with the white space around it
  // removed: "  v  " arrives as "v" and "\ti\n" as "i".
  f.root.AddHandler(kInfo, [&](LogLevel l, const std::string& m) {
    info_seen.push_back(std::to_string(l) + ":" + m);
  });
  f.root.AddHandler(kDebug, [&](LogLevel l, const std::string& m) {
    debug_seen.push_back(std::to_string(l) + ":" + m);
  });
  f.root.Debugln("d");
  f.root.Verbosef("  v  ");
  f.root.Infof("\ti\n");
  f.root.Warnln("w", 1);
  // The four messages have levels 0 to 3. The kInfo handler sees 2 and 3, the kDebug handler sees
  // all four, in the order logged.
  EXPECT_EQ(info_seen, (std::vector<std::string>{"2:i", "3:w 1"}));
  EXPECT_EQ(debug_seen, (std::vector<std::string>{"0:d", "1:v", "2:i", "3:w 1"}));
}

TEST(LoggerDeathTest, HandlerLevelOutOfRangeStops) {
  // In this style the child process runs the test binary again from its start instead of going on
  // from a bare fork, which is the more reliable way when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f;
  // The messages in the handler test above carry levels 0 to 3; 4 and -1 lie just outside that
  // range on either side.
  EXPECT_DEATH(f.root.AddHandler(4, [](LogLevel, const std::string&) {}), "out of range");
  EXPECT_DEATH(f.root.AddHandler(-1, [](LogLevel, const std::string&) {}), "out of range");
}

TEST(Logger, FacilitiesKeepTheLatestDescription) {
  Fixture f;
  // The returned Logger is dropped, but the registration stays, so the later call for "fs"
  // replaces this description.
  f.root.NewFacility("fs", "old");
  Logger walk = f.root.NewFacility("walkfs", "Filesystem access while walking");
  walk.NewFacility("fs", "Filesystem access");  // acts on the shared logger
  f.root.SetDebug("walkfs", true);
  EXPECT_EQ(f.root.Facilities(),
            (std::map<std::string, std::string>{{"fs", "Filesystem access"},
                                                {"walkfs", "Filesystem access while walking"}}));
  // Lists the facilities in debug, not those registered, so "fs" is absent.
  EXPECT_EQ(f.root.FacilityDebugging(), std::vector<std::string>{"walkfs"});
}

TEST(Logger, LinesOfConcurrentTasksNeverInterleave) {
  Fixture f;
  Logger l = f.root.NewFacility("t", "");
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // Makes each line longer than 200 bytes; a line written in pieces would show as extra or
  // misshapen entries.
  const std::string padding(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is copied because the loop changes it while the threads run. The rest may be taken by
    // reference, since it outlives the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) l.Infoln("task", t, "line", i, padding);
    });
  }
  for (auto& th : threads) th.join();

  // One write for each line: 8 threads with 300 lines make 2400 entries.
  ASSERT_EQ(f.out->writes.size(), size_t(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& w : f.out->writes) {
    ASSERT_TRUE(Shaped(w, "##:##:## INFO: task # line * " + padding + "\n")) << w;
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(w.c_str() + 9, "INFO: task %d line %d", &t, &i), 2);
    // Tasks may mix with one another, but the numbers of one task must come as 0, 1, 2 and so on
    // without a gap or repeat.
    EXPECT_EQ(i, next[t]++);  // each task's lines whole and in its own order
  }
}

// The process loggers are fixed at start by the environment: these run a child process.

struct TraceCase {
  // nullopt leaves the variable out of the child's settings, while "" sets it to an empty value.
  // Both are expected to turn nothing on.
  std::optional<std::string> trace;
  std::vector<std::string> on;  // facilities whose debug output must be on
};

TEST(ProcessLogger, TraceRule) {
  const std::vector<std::string> names = {"sync", "quarnexrsync", "fs", "walkfs", "events"};
  // A facility is on when its name occurs anywhere in the value, with case respected. So
  // "quarnexrsync" also turns on "sync", and "walkfs" turns on "fs", but "events,fs" does not turn
  // on "walkfs".
  const TraceCase cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"all", {"sync", "quarnexrsync", "fs", "walkfs", "events"}},
      {"ALL", {}},
      {"all,fs", {"fs"}},  // "all" counts only as the whole value
      {"quarnexrsync", {"sync", "quarnexrsync"}},
      {"walkfs", {"fs", "walkfs"}},
      {"SYNC", {}},
      {"events,fs", {"events", "fs"}},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.trace.value_or("<unset>"));
    std::map<std::string, std::string> env;
    if (c.trace) env["LARIMO_TRACE"] = *c.trace;
    std::vector<std::string> args = {"trace"};
    args.insert(args.end(), names.begin(), names.end());
    auto r = RunChild(LOGGER_PROBE, args, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Whole lines are compared, because "quarnexrsync=on" contains "sync=on" and a substring
    // search would be fooled. Order does not matter in the set.
    std::set<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    for (const std::string& n : names) {
      bool on = std::find(c.on.begin(), c.on.end(), n) != c.on.end();
      EXPECT_EQ(lines.count(n + (on ? "=on" : "=off")), 1u) << n;
    }
    // The form of the line that follows: long while any facility is in debug.
    std::string form = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    // form is the last line with its line end: the backward search started one character before
    // the final '\n' and so found the one ahead of it.
    if (c.on.empty()) {
      EXPECT_TRUE(Shaped(form, "##:##:## INFO: form\n")) << form;
    } else {
      EXPECT_TRUE(Shaped(form, "####/##/## ##:##:##.###### logger_probe.cpp:*: INFO: form\n"))
          << form;
    }
  }
  // The variable's former name is not read.
  auto old = RunChild(LOGGER_PROBE, {"trace", "sync"}, {{"STTRACE", "all"}});
  ASSERT_EQ(old.exit_code, 0) << old.err;
  EXPECT_NE(old.out.find("sync=off"), std::string::npos) << old.out;
}

// Gives each test its own directory for the two log files the probe opens.
class ProcessLoggerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logger-test-XXXXXX";
    // mkdtemp fills in the X characters in place and returns the same buffer, so tmpl must be a
    // writable array and dir_ keeps a copy.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // rmdir takes only an empty directory, so the files go first. Removing a file that does not
    // exist merely returns an error, which is ignored.
    std::remove((dir_ + "/first.log").c_str());
    std::remove((dir_ + "/second.log").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(ProcessLoggerFiles, SwitchMovesOnlyTheDefaultLoggerAndKeepsControlBytesInTheFile) {
  std::string first = dir_ + "/first.log", second = dir_ + "/second.log";
  // The probe writes its switch results directly to standard output, so they appear in r.out even
  // while the log goes to a file.
  auto r = RunChild(LOGGER_PROBE, {"switch", first, second}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string file = ReadWholeFile(first);

  EXPECT_THAT(r.out, HasSubstr("switch1=true\n"));
  EXPECT_THAT(r.out, HasSubstr("switch2=false\n"));
  EXPECT_THAT(r.out, HasSubstr("reset=true\n"));
  EXPECT_THAT(r.out, HasSubstr("switch3=true\n"));

  // Standard output: control bytes blanked; the secondary logger's line stays here.
  EXPECT_THAT(r.out, HasSubstr(" INFO: before switch \n"));
  EXPECT_THAT(r.out, HasSubstr(" INFO: secondary line\n"));
  EXPECT_THAT(r.out, HasSubstr(" INFO: back on stdout\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("in file")));
  EXPECT_THAT(r.out, Not(HasSubstr("still first")));

  // The log file: lines unchanged, a second Switch did not take the output away.
  EXPECT_THAT(file, HasSubstr(" INFO: in\tfile \x01\n"));
  EXPECT_THAT(file, HasSubstr(" WARNING: still first\n"));
  // The reset made the switch usable again, and the same writer went on appending to its file.
  EXPECT_THAT(file, HasSubstr(" INFO: again in file\n"));
  EXPECT_THAT(file, Not(HasSubstr("secondary")));
  EXPECT_THAT(file, Not(HasSubstr("back on stdout")));
  // The probe opens the second file before it asks for the switch, so the refused switch leaves it
  // empty.
  EXPECT_EQ(ReadWholeFile(second), "");
}

TEST_F(ProcessLoggerFiles, DiscardSilencesBothLoggersAndSwitchHasNoEffect) {
  std::string first = dir_ + "/first.log", second = dir_ + "/second.log";
  auto r = RunChild(LOGGER_PROBE, {"switch", first, second}, {{"LOGGER_DISCARD", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The exact comparison shows that neither logger printed anything. Even the reset answers false
  // here, although a SwitchWriter accepts a null writer every time.
  EXPECT_EQ(r.out, "switch1=false\nswitch2=false\nreset=false\nswitch3=false\n");
  EXPECT_EQ(ReadWholeFile(first), "");
  EXPECT_EQ(r.err, "");
}

TEST_F(ProcessLoggerFiles, EmptyDiscardValueDoesNotDiscard) {
  auto r = RunChild(LOGGER_PROBE, {"switch", dir_ + "/first.log", dir_ + "/second.log"},
                    {{"LOGGER_DISCARD", ""}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With output discarded this answer would be false, so true shows that the default logger can
  // still be switched. The next check covers the secondary logger.
  EXPECT_THAT(r.out, HasSubstr("switch1=true\n"));
  EXPECT_THAT(r.out, HasSubstr(" INFO: secondary line\n"));
}

}  // namespace
}  // namespace larimo::logger
