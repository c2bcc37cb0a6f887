// A second worker for memory-bound passes, only while the machine has a core to spare. These passes wait on
// memory, so a second core doubles the loads in flight; on a busy machine it only adds switching, so the
// pass then stays on the calling thread.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace vk::kern {

// Whether a second thread may run now: the process may use at least two processors (its affinity, as
// `taskset` sets it) and the machine's load leaves one of its processors idle besides the caller's.
inline bool spare_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2) return false;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    double load[1];
    if (online < 2 || getloadavg(load, 1) != 1) return false;
    return static_cast<double>(online) - load[0] >= 2.0;
}

// Whether splitting a pass of n elements over two threads pays now: enough elements to pay for a thread,
// and a core to spare.
inline bool two_threads_pay(size_t n, size_t min_size = 200000) { return n >= min_size && spare_core(); }

// Runs chunk(lo, hi) over [0, n): in two halves on two threads when that pays, else in one call. `chunk` must
// not throw and must not touch the interpreter.
template <class Chunk>
void split_in_two(size_t n, Chunk &&chunk, bool two = true) {
    if (two) {
        const size_t half = n / 2;
        std::thread other;
        try {
            other = std::thread([&chunk, half, n] { chunk(half, n); });
        } catch (const std::system_error &) {
            chunk(0, n);  // no thread to be had: the caller's thread does it all
            return;
        }
        chunk(0, half);
        other.join();
        return;
    }
    chunk(0, n);
}

}  // namespace vk::kern
