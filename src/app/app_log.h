// The log facility "appbase" of the application core.
#pragma once

#include "lib/logger/logger.h"

namespace larimo::app {

const logger::Logger& AppLog();

}  // namespace larimo::app
