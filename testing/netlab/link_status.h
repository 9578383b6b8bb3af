// What a larimowin process of the lab says about its links, read from its local API.
#pragma once

#include <string>

#include "base/result.h"
#include "message/link_records.h"
#include "testing/lab/lab.h"

namespace larimo::netlab {

// Device i's link to `deviceId` as its link-status route reports it; an empty record when
// it has none yet.
Result<message::TransportClientInfo> LinkTo(lab::Lab& l, size_t i, const std::string& deviceId);

// The best live path of device 0's link to `deviceId` (the lowest live slot, the first that
// a stream request tries); -1 when none.
Result<int> BestSlot(lab::Lab& l, const std::string& deviceId);

}  // namespace larimo::netlab
