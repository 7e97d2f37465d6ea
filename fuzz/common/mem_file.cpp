/*
 * Backs MemFile with a memfd: the constructor creates the descriptor and its /proc path, assign
 * truncates and rewrites the content for each input, and the destructor closes it.
 */
#include "common/mem_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/log.hpp"

namespace fuzz {

MemFile::MemFile(const char* name) {
  fd_ = ::memfd_create(name, MFD_CLOEXEC);
  if (fd_ < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  // The path goes through this process's own descriptor table, so it works only while fd_ stays
  // open, that is, for the MemFile's lifetime.
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemFile::~MemFile() { ::close(fd_); }

void MemFile::assign(std::span<const std::uint8_t> bytes) {
  // Truncating first keeps a shorter input from inheriting the tail of a longer earlier one.
  if (::ftruncate(fd_, 0) != 0) {
    std::perror("ftruncate");
    std::abort();
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite may write less than asked, so the loop resumes from done; a zero or negative result
    // aborts rather than looping forever.
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) {
      std::perror("pwrite");
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

void quiet_logs_at_every_level() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
    std::perror("/dev/null");
    std::abort();
  }
  ::close(null);
  support::log::init(*support::log::Filter::parse("trace"), /*color=*/false);
}

}  // namespace fuzz
