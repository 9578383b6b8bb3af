// The lab the device benches run in: two larimowin processes of one user and the stand-in
// service, device 0 knowing the roots device 1 reported.
#pragma once

#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "testing/lab/lab.h"

namespace larimo::bench {

// Starts the lab with the program at `larimowin`; a failure ends the bench (Fail).
inline std::unique_ptr<lab::Lab> StartLab(const std::string& larimowin) {
  lab::LabOptions o;
  o.larimowin = larimowin;
  auto started = lab::Lab::Start(o);
  if (!started) Fail("lab: " + started.error().message());
  if (auto listed = (*started)->RefreshDeviceList(0); !listed) {
    Fail("lab: " + listed.error().message());
  }
  return std::move(*started);
}

}  // namespace larimo::bench
