// Results of a per-value computation on texts, remembered by the text's content for the length of one
// check. A payload parsed from JSON holds a new string object per record for the same few categories, so
// remembering by identity misses every time; by content, each distinct text is computed once. Python keeps
// a text's hash in the object, so a column's texts are hashed once across all the checks that read it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vk {

// The hash of an exact `str`: read from the object when Python has already stored it (every text
// that was hashed once), else computed (and stored) by Python. -1 with an error set when hashing fails.
inline Py_hash_t text_hash(PyObject *s) {
    const Py_hash_t cached = reinterpret_cast<PyASCIIObject *>(s)->hash;
    return cached != -1 ? cached : PyObject_Hash(s);
}

// Equality of two exact, ready `str` objects: equal texts have the same canonical kind and length, so it is
// a byte comparison.
inline bool same_text(PyObject *a, PyObject *b) {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    const size_t bytes = static_cast<size_t>(n) * PyUnicode_KIND(a);
    const char *x = static_cast<const char *>(PyUnicode_DATA(a));
    const char *y = static_cast<const char *>(PyUnicode_DATA(b));
    return std::memcmp(x, y, bytes) == 0;
}

template <class R>
class TextMemo {
public:
    // compute(o) for an exact `str` o, remembered by content; the texts are borrowed (the caller's column
    // holds them). Other objects, and texts beyond the table's capacity, are computed every time.
    template <class F>
    R get(PyObject *o, F &&compute) {
        if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_READY(o)) return compute(o);  // text of the old C API too
        const Py_hash_t h = text_hash(o);
        if (h == -1) {
            PyErr_Clear();
            return compute(o);
        }
        const size_t mask = slots_.size() - 1;
        size_t i = static_cast<size_t>((static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
        while (slots_[i].text != nullptr) {
            if (slots_[i].hash == h && same_text(slots_[i].text, o)) return slots_[i].value;
            i = (i + 1) & mask;
        }
        R v = compute(o);
        if (count_ * 2 < slots_.size()) {
            slots_[i] = Slot{o, h, v};
            ++count_;
        }
        return v;
    }

private:
    struct Slot {
        PyObject *text = nullptr;
        Py_hash_t hash = 0;
        R value{};
    };
    std::vector<Slot> slots_ = std::vector<Slot>(4096);
    size_t count_ = 0;
};

}  // namespace vk

