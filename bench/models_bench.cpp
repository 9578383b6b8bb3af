// Writing a listing of 100,000 file entries as the list route's JSON reply, with our writer
// and with nlohmann-json building and dumping the same data, interleaved run by run; prints
// the medians and our time over nlohmann's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "models/file_records.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEntries = 100000;
// Odd, so Median has a true middle: with 7 runs it takes index 3, the fourth smallest.
constexpr int kRuns = 7;

larimo::models::FileBasicListResponse MakeListing() {
  using namespace larimo::models;
  FileBasicListResponse r;
  r.result = std::make_shared<FileBasicListResponseResult>();
  // Entries starts out empty of any list; emplace creates one, which the push_back below needs.
  r.result->Entries.emplace();
  for (int i = 0; i < kEntries; i++) {
    auto e = std::make_shared<FileBasicEntry>();
    // Indexes 0, 10, 20 and so on become folders: 10,000 of the 100,000 entries.
    e->FileType = i % 10 == 0 ? "dir" : "file";
    e->IconType = i % 10 == 0 ? "dir" : "image";
    e->Mode = 438;
    // The LL suffix keeps the sum in 64 bits; the value is far beyond a 32-bit int.
    e->ModifiedTick = std::to_string(1583388429000LL + i);
    e->ModifiedTime = "2020-03-05 14:07:09";
    e->Name = "photo_" + std::to_string(i) + ".jpg";
    e->Rights = "-rw-rw-rw-";
    // Reads e->Name, so Name must be set first.
    e->RootPath = "/private/pictures/" + e->Name;
    e->Size = std::to_string(1000 + i);
    r.result->Entries->push_back(std::move(e));
  }
  return r;
}

double Ours(const larimo::models::FileBasicListResponse& r, size_t* bytes) {
  auto start = Clock::now();
  std::string out = larimo::models::MarshalBinary(&r);
  *bytes = out.size();
  // The elapsed time is computed before the locals are destroyed, so freeing the output is not
  // counted; Nlohmann ends the same way.
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Nlohmann(const larimo::models::FileBasicListResponse& r, size_t* bytes) {
  auto start = Clock::now();
  // ordered_json keeps members in insertion order, and array() makes an empty listing dump as []
  // instead of null.
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& e : *r.result->Entries) {
    nlohmann::ordered_json j;
    j["fileType"] = e->FileType;
    j["iconType"] = e->IconType;
    j["mode"] = e->Mode;
    j["modifiedTick"] = e->ModifiedTick;
    j["modifiedTime"] = e->ModifiedTime;
    j["name"] = e->Name;
    j["rights"] = e->Rights;
    j["rootPath"] = e->RootPath;
    j["size"] = e->Size;
    // Moved, since a copy would duplicate all nine members inside the timed region.
    entries.push_back(std::move(j));
  }
  nlohmann::ordered_json doc;
  doc["result"]["entries"] = std::move(entries);
  doc["success"] = 0;
  std::string out = doc.dump();
  *bytes = out.size();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's run order alone; v must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto listing = MakeListing();
  std::vector<double> ours, ref;
  size_t ours_bytes = 0, ref_bytes = 0;
  for (int i = 0; i < kRuns; i++) {
    // Alternating the two spreads slow drift in machine load over both.
    ours.push_back(Ours(listing, &ours_bytes));
    ref.push_back(Nlohmann(listing, &ref_bytes));
  }
  double mo = Median(ours), mr = Median(ref);
  std::printf(
      "listing of %d entries: ours %.1f ms (%zu bytes, spread %.1f-%.1f ms), "
      "nlohmann %.1f ms (%zu bytes, spread %.1f-%.1f ms)\n",
      kEntries, mo * 1e3, ours_bytes, *std::min_element(ours.begin(), ours.end()) * 1e3,
      *std::max_element(ours.begin(), ours.end()) * 1e3, mr * 1e3, ref_bytes,
      *std::min_element(ref.begin(), ref.end()) * 1e3,
      *std::max_element(ref.begin(), ref.end()) * 1e3);
  // Medians of 8 ms and 10 ms would print 0.800.
  std::printf("ratio ours/nlohmann: %.3f (below 1 is faster)\n", mo / mr);
  return 0;
}
