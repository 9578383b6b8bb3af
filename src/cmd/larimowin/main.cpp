// The tray program. Until the application object lands it only reports that it started.
#include "lib/logger/logger.h"

int main() {
  static larimo::logger::Logger l = larimo::logger::Facility("main", "device logging");
  l.Infof("larimowin: the application core is not built yet");
  return 0;
}
