/*
 * Maps a file read-only into memory as an owned, move-only view. open and map_regular_file both go
 * through map, which refuses directories, and with regular_only anything that is not a regular
 * file. An empty file is left unmapped, with a null pointer and size 0. The mapping ends in the
 * destructor or when replaced by move assignment, and a moved-from object holds nothing.
 */
#include "support/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace support {

MappedFile::MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_) {
  o.data_ = nullptr;
  o.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

Result<MappedFile> MappedFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(os_error_text(errno));
  Result<MappedFile> out = map(fd, false);
  ::close(fd);
  return out;
}

int MappedFile::open_for_mapping(const std::string& path) {
  // O_NONBLOCK changes nothing for a regular file; the descriptor is only mapped.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

Result<MappedFile> MappedFile::map_regular_file(int fd) { return map(fd, true); }

Result<MappedFile> MappedFile::map(int fd, bool regular_only) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return Error(os_error_text(EISDIR));
  if (regular_only && !S_ISREG(st.st_mode)) return Error("not a regular file");
  MappedFile out;
  // mmap with length zero fails, so an empty file yields the valid empty state instead of an
  // error.
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return Error(os_error_text(errno));
    out.data_ = static_cast<const std::uint8_t*>(p);
    out.size_ = static_cast<size_t>(st.st_size);
  }
  return out;
}

}  // namespace support
