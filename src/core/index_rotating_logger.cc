/*
 * Appends log bytes to a live file and shifts it into numbered backups when the size limit is
 * reached. Public methods take mu_ and the private ones rely on it being held. Everything written
 * goes through append, which opens the file if needed, rotates if the bytes do not fit, and keeps
 * currentSize_ in step with the file.
 */
#include "core/index_rotating_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace core {
namespace {

// Reads errno, so call it before anything else that may change it.
base::Error Errno(std::string_view op, const std::string& path) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(errno));
}

// mkdir -p with 0755 for every missing element.
base::Error MakeDirs(const std::filesystem::path& dir) {
  // A bare file name has no parent path, so there is nothing to create.
  if (dir.empty()) return {};
  std::string partial;
  for (const auto& part : dir) {
    partial = partial.empty() ? part.string() : (std::filesystem::path(partial) / part).string();
    if (partial == "/") continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return Errno("mkdir", partial);
  }
  return {};
}

}  // namespace

IndexRotatingLogger::IndexRotatingLogger(std::string filename, int64_t maxBytes, int maxBackups)
    : filename_(std::move(filename)), maxBytes_(maxBytes), maxBackups_(maxBackups) {}

IndexRotatingLogger::~IndexRotatingLogger() { (void)Close(); }

base::Error IndexRotatingLogger::Open() {
  base::MutexLock lock(mu_);
  if (fd_ >= 0) return {};
  return openOrCreate();
}

base::Error IndexRotatingLogger::openOrCreate() {
  if (auto err = MakeDirs(std::filesystem::path(filename_).parent_path()); !err.ok()) return err;
  // O_APPEND keeps what an earlier run left in the file, and new bytes go after it.
  int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Errno("open", filename_);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error text is built before close, which could overwrite errno.
    auto err = Errno("stat", filename_);
    ::close(fd);
    return err;
  }
  fd_ = fd;
  // Existing content counts toward the limit, so a restart does not give the file a fresh
  // allowance.
  currentSize_ = st.st_size;
  return {};
}

// If a step fails after the close, fd_ stays -1; the next append then reopens the live file, takes
// its real size and tries the rotation again if it is still too full.
base::Error IndexRotatingLogger::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  auto backup = [this](int n) { return filename_ + "." + std::to_string(n); };
  if (maxBackups_ > 0) {
    if (::unlink(backup(maxBackups_).c_str()) != 0 && errno != ENOENT)
      return Errno("remove", backup(maxBackups_));
    // Goes from the highest number down, because rename replaces its target. With three backups:
    // .3 is removed, .2 becomes .3, .1 becomes .2, then the live file becomes .1. A missing number
    // (ENOENT) is normal while few backups exist.
    for (int n = maxBackups_ - 1; n >= 1; --n) {
      if (::rename(backup(n).c_str(), backup(n + 1).c_str()) != 0 && errno != ENOENT) {
        return Errno("rename", backup(n));
      }
    }
    if (::rename(filename_.c_str(), backup(1).c_str()) != 0 && errno != ENOENT)
      return Errno("rename", filename_);
  } else if (::unlink(filename_.c_str()) != 0 && errno != ENOENT) {
    // With no backups allowed, the full live file is simply deleted.
    return Errno("remove", filename_);
  }
  return openOrCreate();
}

base::Error IndexRotatingLogger::append(std::string_view bytes) {
  if (fd_ < 0) {
    if (auto err = openOrCreate(); !err.ok()) return err;
  }
  if (!fits(bytes.size())) {
    if (auto err = rotate(); !err.ok()) return err;
  }
  size_t done = 0;
  // write may take only part of the bytes or be interrupted by a signal, so it repeats until all
  // are out.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes written before the failure are in the file and must count toward its size.
      currentSize_ += static_cast<int64_t>(done);
      return Errno("write", filename_);
    }
    done += static_cast<size_t>(n);
  }
  currentSize_ += static_cast<int64_t>(done);
  return {};
}

base::Result<size_t> IndexRotatingLogger::WriteBytes(std::string_view bytes) {
  base::MutexLock lock(mu_);
  if (auto err = append(bytes); !err.ok()) return err;
  return bytes.size();
}

base::Error IndexRotatingLogger::Write(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  // The line feed goes into the same append as the line, so a rotation cannot separate them.
  buf.append(line).push_back('\n');
  auto r = WriteBytes(buf);
  return r.ok() ? base::Error() : r.error();
}

base::Error IndexRotatingLogger::WriteLines(std::span<const std::string> lines) {
  std::string block;
  for (const std::string& line : lines) block.append(line).push_back('\n');
  return WriteBlock(block);
}

// Consecutive lines go out in one write until a line would rotate the file:
// `size` follows the live file as a write per line would leave it, and a run
// ends before the line that rotates (append then rotates before writing it).
base::Error IndexRotatingLogger::WriteBlock(std::string_view lines) {
  base::MutexLock lock(mu_);
  if (fd_ < 0) {
    if (auto err = openOrCreate(); !err.ok()) return err;
  }
  // Keeps the first error only; later runs are still attempted.
  base::Error first;
  size_t run = 0, pos = 0;
  int64_t size = currentSize_;
  while (pos < lines.size()) {
    size_t end = lines.find('\n', pos);
    end = end == std::string_view::npos ? lines.size() : end + 1;
    auto bytes = static_cast<int64_t>(end - pos);
    // The opposite of fits(), applied to the predicted size. With a limit of 100, 80 bytes in the
    // file and lines of 15, 10 and 20: the first gives 95, the second would give 105, so the 15
    // bytes go out and a new run starts. Its 30 bytes no longer fit after 95, which makes append
    // rotate.
    if (size + bytes > maxBytes_ && size > 0) {
      if (pos > run) {
        if (auto err = append(lines.substr(run, pos - run)); !err.ok() && first.ok()) first = std::move(err);
      }
      run = pos;
      size = 0;
    }
    size += bytes;
    pos = end;
  }
  if (pos > run) {
    if (auto err = append(lines.substr(run, pos - run)); !err.ok() && first.ok()) first = std::move(err);
  }
  return first;
}

base::Error IndexRotatingLogger::Sync() {
  base::MutexLock lock(mu_);
  if (fd_ >= 0 && ::fsync(fd_) != 0) return Errno("sync", filename_);
  return {};
}

// Not final: a later write opens the file again. Closing twice does nothing.
base::Error IndexRotatingLogger::Close() {
  base::MutexLock lock(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Errno("close", filename_);
  return {};
}

std::unique_ptr<IndexRotatingLogger> NewIndexRotatingLogger(std::string filename, int maxSizeMB,
                                                            int maxBackups) {
  // Widened to 64 bits before the shift, so 2048 MiB and more do not overflow int; 10 gives
  // 10485760 bytes.
  auto w = std::make_unique<IndexRotatingLogger>(std::move(filename), int64_t{maxSizeMB} << 20, maxBackups);
  if (auto err = w->Open(); !err.ok()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    // _Exit runs no exit handlers and flushes no stdio buffers, so pending standard output is
    // flushed here.
    std::fflush(stdout);
    std::_Exit(1);
  }
  return w;
}

}  // namespace core
