// Folders copied between two larimowin processes of one user, started through a device's
// HTTP API: the job runs over the transport between the processes, and the task routes
// follow it to the end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/random.h"
#include "lib/json/reader.h"
#include "testing/lab/lab.h"

namespace larimo::lab {
namespace {

namespace stdfs = std::filesystem;

constexpr auto kJobWait = std::chrono::seconds(60);
constexpr auto kPollEvery = std::chrono::milliseconds(50);

void WriteFile(const stdfs::path& p, const std::string& data) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Every regular file and folder below `root`, by relative path; folders map to "/".
std::map<std::string, std::string> Tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string rel = stdfs::relative(e.path(), root).generic_string();
    if (e.is_directory()) {
      out[rel] = "/";
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// A folder with nested and empty folders, an ignore file, an ignored file, an empty file
// and one of 3 MiB; gives what a copy must deliver (the ignored file left out).
std::map<std::string, std::string> MakeFolder(const stdfs::path& src) {
  WriteFile(src / "empty.bin", "");
  WriteFile(src / "big.bin", SecureRandomBytes(3 << 20));
  WriteFile(src / "nested/deeper/note.txt", "note");
  WriteFile(src / "skipped.log", "ignored");
  WriteFile(src / ".gitignore", "*.log\n");
  stdfs::create_directories(src / "nested/empty");
  auto want = Tree(src);
  want.erase("skipped.log");
  return want;
}

class TransferLab : public ::testing::Test {
 protected:
  void SetUp() override {
    LabOptions o;
    o.larimowin = LARIMOWIN_PATH;
    auto lab = Lab::Start(o);
    ASSERT_TRUE(lab.ok()) << lab.error().message();
    lab_ = std::move(*lab);
  }

  const LabDevice& A() { return lab_->Device(0); }
  const LabDevice& B() { return lab_->Device(1); }

  // Starts a copy through A's API (forwarded to `source`'s device when it is not A);
  // gives the job key.
  Result<std::string> Copy(const LabDevice& on, const std::string& source,
                           const std::string& destination) {
    const std::string body =
        R"({"paths":[")" + source + R"("],"destination":")" + destination + R"("})";
    LARIMO_ASSIGN_OR_RETURN(
        auto a, lab_->Request(0, "POST", "/api/file/basic/copy/?deviceId=" + on.deviceId, body,
                              A().sessionId));
    LARIMO_ASSIGN_OR_RETURN(auto v, json::Parse(a.body));
    LARIMO_ASSIGN_OR_RETURN(auto top, json::ObjectReader::From(v));
    const json::Value* result = top.Find("result");
    if (a.status != 200 || result == nullptr) return Errorf("copy refused: {}", a.body);
    LARIMO_ASSIGN_OR_RETURN(auto r, json::ObjectReader::From(*result));
    const json::Value* jobs = r.Find("jobs");
    if (jobs == nullptr || jobs->items.size() != 1) return Errorf("no job: {}", a.body);
    LARIMO_ASSIGN_OR_RETURN(auto job, json::ObjectReader::From(jobs->items[0]));
    std::string key;
    LARIMO_RETURN_IF_ERROR(job.Text("jobKey", &key));
    return key;
  }

  // Follows the job through the task status route of `on` (A forwards to the job's device)
  // until it ended; gives its error text, empty on success.
  Result<std::string> WaitJob(const LabDevice& on, const std::string& key) {
    const std::string body = R"({"jobs":[")" + key + R"("]})";
    const auto until = std::chrono::steady_clock::now() + kJobWait;
    std::string last;
    while (std::chrono::steady_clock::now() < until) {
      LARIMO_ASSIGN_OR_RETURN(
          auto a, lab_->Request(0, "POST", "/api/task/status/?deviceId=" + on.deviceId, body,
                                A().sessionId));
      last = a.body;
      LARIMO_ASSIGN_OR_RETURN(auto v, json::Parse(a.body));
      LARIMO_ASSIGN_OR_RETURN(auto top, json::ObjectReader::From(v));
      if (const json::Value* result = top.Find("result")) {
        LARIMO_ASSIGN_OR_RETURN(auto r, json::ObjectReader::From(*result));
        std::string err;
        int64_t progress = 0;
        // Zero values may be left out.
        if (r.Find("err") != nullptr) LARIMO_RETURN_IF_ERROR(r.Text("err", &err));
        if (r.Find("totalProgress") != nullptr) {
          LARIMO_RETURN_IF_ERROR(r.Int64("totalProgress", &progress));
        }
        if (!err.empty() || progress >= 100) return err;
      }
      std::this_thread::sleep_for(kPollEvery);
    }
    return Errorf("job {} did not end: {}", key, last);
  }

  std::unique_ptr<Lab> lab_;
};

// Through A's API: B's folder to A (A forwards the copy to B, which pushes to A), and A's
// folder to B (B found in A's device list with the roots B reported). Every file but the
// ignored one arrives byte-exact, empty folders included.
TEST_F(TransferLab, FolderCopiesBetweenTwoProcessesThroughTheHttpApi) {
  ASSERT_NE(lab_, nullptr);
  struct Case {
    const char* name;
    const LabDevice* from;
    const LabDevice* to;
  };
  for (const Case& c : {Case{"B to A", &B(), &A()}, Case{"A to B", &A(), &B()}}) {
    SCOPED_TRACE(c.name);
    const stdfs::path src = stdfs::path(c.from->dir) / "send/tree";
    const auto want = MakeFolder(src);
    const stdfs::path dest = stdfs::path(c.to->dir) / "recv";
    stdfs::create_directories(dest);
    auto key = Copy(*c.from, "/" + c.from->deviceId + "/abs" + src.string(),
                    "/" + c.to->deviceId + "/abs" + dest.string());
    ASSERT_TRUE(key.ok()) << key.error().message();
    auto err = WaitJob(*c.from, *key);
    ASSERT_TRUE(err.ok()) << err.error().message();
    EXPECT_EQ(*err, "");
    EXPECT_EQ(Tree(dest / "tree"), want);
  }
}

}  // namespace
}  // namespace larimo::lab
