#include "pixel_memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace kelpdm::greeter {

namespace {

// Under AddressSanitizer every buffer comes from the heap, where overruns are caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnMappings = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kOwnMappings = false;
#else
constexpr bool kOwnMappings = true;
#endif
#else
constexpr bool kOwnMappings = true;
#endif

bool own_mapping(std::size_t bytes) {
    return kOwnMappings && bytes >= kOwnMappingFrom;
}

std::size_t round_up(std::size_t n, std::size_t to) {
    return (n + to - 1) / to * to;
}

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = round_up(begin, kHugePage);
    const std::uintptr_t last = (begin + bytes) / kHugePage * kHugePage;
    if (last > first) {
        // Only advice: without huge pages the memory works the same.
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

void* allocate_pixels(std::size_t bytes) {
    if (!own_mapping(bytes)) {
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    const std::size_t size = round_up(bytes, kHugePage);
    // One huge page more than needed, so that an aligned start lies inside; the rest is
    // given back at once.
    void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = round_up(start, kHugePage);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = start + size + kHugePage;
    if (end > aligned + size)
        ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
    advise_huge_pages(reinterpret_cast<void*>(aligned), size);
    return reinterpret_cast<void*>(aligned);
}

void release_pixels(void* data, std::size_t bytes) noexcept {
    if (data == nullptr) return;
    if (!own_mapping(bytes)) {
        std::free(data);
        return;
    }
    ::munmap(data, round_up(bytes, kHugePage));
}

}  // namespace kelpdm::greeter
