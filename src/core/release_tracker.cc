#include "core/release_tracker.h"

namespace core {

noReleaseTracker::noReleaseTracker()
    : cdb_(NewCCounterDb("Release Error Tracker", {
                                                      {.Counter = &last_,
                                                       .Name = "last",
                                                       .Help = "last resource reported as not released",
                                                       .Info = ScWarning,
                                                       .SkipObs = true},
                                                      {.Counter = &notReleased_,
                                                       .Name = "notReleased",
                                                       .Help = "resources reported as not released",
                                                       .Info = ScWarning},
                                                  })) {}

}  // namespace core
