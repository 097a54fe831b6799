// Memory for whole pictures. A picture's buffer is written once, at once, and lives for a
// moment of the start-up: large buffers get mappings of their own, which come from the system
// already zeroed and go back to it as soon as they are released (the settled greeter keeps
// nothing of them). Ordinary 4 KiB pages: on the virtual machines the greeter runs on, the
// first touch of transparent huge pages cost about three times as much.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace kelpdm::greeter {

// From this size on a buffer is mapped on its own.
inline constexpr std::size_t kOwnMappingFrom = std::size_t(1) << 20;

// Buffers of at least kOwnMappingFrom mapped on their own; smaller ones from the ordinary heap.
void* allocate_pixels(std::size_t bytes);
void release_pixels(void* data, std::size_t bytes) noexcept;
// Whether allocate_pixels(bytes) gives memory that is already zero.
bool fresh_pixels_are_zero(std::size_t bytes) noexcept;

// `zeroed` false: elements that a container makes without a value are left unwritten (for
// buffers that are always written before they are read).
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
