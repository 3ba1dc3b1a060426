/*
 * Reads a file in binary blocks into one string, reporting failures with the system's reason.
 */
#include "base/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace base {

Result<std::string> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Errorf("read {}: {}", path, std::strerror(errno));
  std::string text;
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // A zero read means end or failure; errno is saved before fclose can change it.
  int err = std::ferror(f) != 0 ? errno : 0;
  std::fclose(f);
  if (err != 0) return Errorf("read {}: {}", path, std::strerror(err));
  return text;
}

}  // namespace base
