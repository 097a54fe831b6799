/*
 * Picks where picture buffers live by their size. own_mapping draws the single line between
 * private anonymous mappings and the heap, and allocation, release and the zero test all use it.
 * The size given to release_pixels must therefore be the one given to allocate_pixels, or the
 * memory goes back the wrong way.
 */
#include "pixel_memory.hpp"

#include <sys/mman.h>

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

// Always false under AddressSanitizer, so every buffer then uses malloc and free.
bool own_mapping(std::size_t bytes) {
    return kOwnMappings && bytes >= kOwnMappingFrom;
}

}  // namespace

// Anonymous mappings start zeroed; heap memory does not.
bool fresh_pixels_are_zero(std::size_t bytes) noexcept {
    return own_mapping(bytes);
}

void* allocate_pixels(std::size_t bytes) {
    if (!own_mapping(bytes)) {
        // Asking for at least one byte means a null result can only mean failure.
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

void release_pixels(void* data, std::size_t bytes) noexcept {
    if (data == nullptr) return;
    if (!own_mapping(bytes)) {
        std::free(data);
        return;
    }
    ::munmap(data, bytes);
}

}  // namespace kelpdm::greeter
