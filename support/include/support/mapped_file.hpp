// A read-only memory mapping of a whole file. The descriptor is closed once the
// file is mapped. A file of length 0 is an empty mapping (data() is null, size() 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "support/error.hpp"

namespace support {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  ~MappedFile();

  // Errors carry the operating system's text, e.g. "No such file or directory (os error 2)".
  static Result<MappedFile> open(const std::string& path);

  // Opens a file read-only for map_regular_file. It does not wait: a FIFO without a
  // writer opens at once, to be refused by the mapping instead of hanging the caller.
  // Returns the descriptor, or -1 with errno set.
  static int open_for_mapping(const std::string& path);

  // Maps the whole regular file behind an already open descriptor, which stays open
  // and owned by the caller. Lets a loader tell a failed open from a failed mapping.
  // A directory fails with the system's "Is a directory" text, any other kind of file
  // that is not a regular file (FIFO, device, socket) with "not a regular file".
  static Result<MappedFile> map_regular_file(int fd);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  // A directory is always refused; other kinds than regular files only when asked.
  static Result<MappedFile> map(int fd, bool regular_only);

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace support
