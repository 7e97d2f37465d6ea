// Reads past the end of a mapped file land in the rest of its last page, which the
// kernel fills with zeros: no fault, and AddressSanitizer sees ordinary memory. The
// fuzz targets link with -Wl,--wrap=mmap,--wrap=munmap so that every file mapping
// made by the libraries has the tail of its last page poisoned: such a read is then
// reported like any other out-of-bounds read. Mappings without a descriptor
// (allocators, stacks) are left alone.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" {

void* __real_mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset);
int __real_munmap(void* addr, std::size_t length);

namespace {

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// The part of the last page after `length` bytes.
std::size_t tail_of(std::size_t length) {
  const std::size_t rest = length % page_size();
  return rest == 0 ? 0 : page_size() - rest;
}

}  // namespace

void* __wrap_mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
  void* p = __real_mmap(addr, length, prot, flags, fd, offset);
  if (p != MAP_FAILED && fd >= 0 && !(flags & MAP_ANONYMOUS)) {
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + length, tail_of(length));
  }
  return p;
}

int __wrap_munmap(void* addr, std::size_t length) {
  ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(addr) + length, tail_of(length));
  return __real_munmap(addr, length);
}

}  // extern "C"
