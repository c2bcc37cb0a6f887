// A long loop split over two threads, for the scans of object columns that read element memory only.
//
// The caller keeps the GIL for the whole call, so no Python code runs meanwhile and the scanned objects
// can neither change nor go away; the helper thread therefore must not call the Python C API at all.
#pragma once

#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>

namespace vk {

// Where in_two_parts splits [0, n): part 0 is [0, split), part 1 [split, n).
inline size_t two_parts_split(size_t n) { return n < (size_t(1) << 16) ? n : n / 2; }

// body(begin, end, part) over [0, n): part 0 on the calling thread, part 1 on a helper when n is large.
template <class Body>
void in_two_parts(size_t n, Body &&body) {
    const size_t mid = two_parts_split(n);
    if (mid == n) {
        body(size_t(0), n, 0);
        return;
    }
    std::exception_ptr helper_error;
    std::thread helper;
    try {
        helper = std::thread([&] {
            try {
                body(mid, n, 1);
            } catch (...) {
                helper_error = std::current_exception();
            }
        });
    } catch (const std::system_error &) {
        body(size_t(0), mid, 0);  // no thread to be had: both parts here
        body(mid, n, 1);
        return;
    }
    try {
        body(size_t(0), mid, 0);
    } catch (...) {
        helper.join();
        throw;
    }
    helper.join();
    if (helper_error) std::rethrow_exception(helper_error);
}

}  // namespace vk
