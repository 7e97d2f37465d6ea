// Untrusted bytes handed to a loader that only takes a path: an anonymous
// in-memory file (memfd) reached through /proc/self/fd, rewritten per input, so
// the loaders' own open, stat and map code runs as it does on a real file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace fuzz {

class MemFile {
 public:
  explicit MemFile(const char* name);
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Replaces the whole content with `bytes`. Aborts when the file cannot be written.
  void assign(std::span<const std::uint8_t> bytes);
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Sends the process's standard output to /dev/null (log lines of the loaders are
// formatted and written, but not shown) and enables every log level.
void quiet_logs_at_every_level();

}  // namespace fuzz
