// What the build knows about itself: version and commit (from git), the date,
// time and user of the configure step, and the toolchain. The process entry
// fills one record at start-up; get_version answers with it and the event
// reporter stamps events with it. Each text is empty when the build set
// nothing. A plain value: copy it freely, read it from any thread.
#pragma once

#include <string>

namespace core {

struct BuildInfo {
  std::string version;    // get_version "build_version"; events' release
  std::string commit;     // "build_commit"; events' git sha
  std::string date;       // "build_date"
  std::string time;       // "build_time"
  std::string user;       // "built_by"
  std::string toolchain;  // "toolchain_version": compiler that built the program
};

}  // namespace core
