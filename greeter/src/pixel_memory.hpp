// Memory for whole pictures. A picture's buffer is written once, at once, so the cost of
// mapping its pages in can exceed the work on them: large buffers are asked for in transparent
// huge pages (one fault per 2 MiB instead of 512), which the system may grant or not.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace kelpdm::greeter {

inline constexpr std::size_t kHugePage = std::size_t(2) << 20;
// From this size on a buffer gets whole huge pages of its own (at most half of the last one
// unused).
inline constexpr std::size_t kOwnMappingFrom = kHugePage / 2;

// Advises the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge pages;
// nothing for buffers smaller than that. Call before the memory is first written.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

// Buffers of at least kOwnMappingFrom mapped on their own, aligned to 2 MiB and advised as
// above; smaller ones from the ordinary heap.
void* allocate_pixels(std::size_t bytes);
void release_pixels(void* data, std::size_t bytes) noexcept;

// `zeroed` false: elements that a container makes without a value are left unwritten (for
// scratch buffers that are always written before they are read).
template <class T, bool zeroed = true>
struct PixelAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = PixelAllocator<U, zeroed>;
    };

    PixelAllocator() = default;
    template <class U>
    PixelAllocator(const PixelAllocator<U, zeroed>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(allocate_pixels(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { release_pixels(p, n * sizeof(T)); }

    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0 && !zeroed) {
            ::new (static_cast<void*>(p)) U;
        } else {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    }

    template <class U>
    bool operator==(const PixelAllocator<U, zeroed>&) const noexcept {
        return true;
    }
};

}  // namespace kelpdm::greeter
