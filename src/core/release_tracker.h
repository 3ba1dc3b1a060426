// Resources reported as not released: how many, and the last one's name.
// Published as the counter database "Release Error Tracker". Main loop only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/counters.h"

namespace core {

struct NotReleased {
  std::string last;
  uint64_t notReleased = 0;
};

class noReleaseTracker {
 public:
  noReleaseTracker();
  NotReleased GetNotReleased() const { return {last_, notReleased_}; }
  const std::shared_ptr<CCounterDb>& GetCounterDb() const { return cdb_; }

 private:
  std::string last_;
  uint64_t notReleased_ = 0;
  std::shared_ptr<CCounterDb> cdb_;
};

}  // namespace core
