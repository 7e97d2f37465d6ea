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

  // Maps the whole file behind an already open descriptor, which stays open and
  // owned by the caller. Lets a loader tell a failed open from a failed mapping.
  static Result<MappedFile> map_descriptor(int fd);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace support
