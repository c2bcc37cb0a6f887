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

template <class R>
class TextMemo {
public:
    // compute(o) for an exact `str` o, remembered by content; the texts are borrowed (the caller's column
    // holds them). Other objects, and texts beyond the table's capacity, are computed every time.
    template <class F>
    R get(PyObject *o, F &&compute) {
        if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_READY(o)) return compute(o);  // text of the old C API too
        const Py_hash_t h = PyObject_Hash(o);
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
    static bool same_text(PyObject *a, PyObject *b) {
        if (a == b) return true;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
        if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
        return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
    }
    struct Slot {
        PyObject *text = nullptr;
        Py_hash_t hash = 0;
        R value{};
    };
    std::vector<Slot> slots_ = std::vector<Slot>(4096);
    size_t count_ = 0;
};

}  // namespace vk

#include <vk/halves.hpp>

namespace vk {

namespace detail {

// The texts seen by one thread: each distinct text (by content) gets a small id. Memory reads only.
class LocalTexts {
public:
    static constexpr uint32_t none = UINT32_MAX;
    static constexpr size_t capacity = 4096;  // distinct texts; beyond, the caller takes its sequential path

    // The id of `s` (an exact, ready str), or `none` once the table is full.
    uint32_t id_of(PyObject *s) {
        const uint64_t h = hash(s);
        size_t i = static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> 52);  // 12 bits: 4096 slots x 2
        i &= slots_.size() - 1;
        while (slots_[i].id != none) {
            const Slot &e = slots_[i];
            if (e.hash == h && same(texts_[e.id], s)) return e.id;
            i = (i + 1) & (slots_.size() - 1);
        }
        if (texts_.size() >= capacity) return none;
        slots_[i] = Slot{h, static_cast<uint32_t>(texts_.size())};
        texts_.push_back(s);
        return slots_[i].id;
    }
    PyObject *text(uint32_t id) const { return texts_[id]; }
    size_t size() const { return texts_.size(); }

    static bool plain_text(PyObject *o) { return o != nullptr && PyUnicode_CheckExact(o) && PyUnicode_IS_READY(o); }

private:
    struct Slot {
        uint64_t hash = 0;
        uint32_t id = none;
    };
    static uint64_t hash(PyObject *s) {
        const unsigned char *p = static_cast<const unsigned char *>(PyUnicode_DATA(s));
        size_t len = static_cast<size_t>(PyUnicode_GET_LENGTH(s)) * PyUnicode_KIND(s);
        uint64_t x = 0x9E3779B97F4A7C15ull ^ len;
        while (len >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            x = (x ^ w) * 0xff51afd7ed558ccdull;
            x ^= x >> 32;
            p += 8;
            len -= 8;
        }
        uint64_t w = 0;
        std::memcpy(&w, p, len);
        x = (x ^ w) * 0xc4ceb9fe1a85ec53ull;
        return x ^ (x >> 29);
    }
    static bool same(PyObject *a, PyObject *b) {
        if (a == b) return true;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
        if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
        return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
    }
    std::vector<Slot> slots_ = std::vector<Slot>(capacity * 2);
    std::vector<PyObject *> texts_;
};

}  // namespace detail

// out[i] = compute(v[i]) over an object column whose elements are mostly texts of a few distinct values
// (the categories of a parsed payload): two threads read the texts and number the distinct ones, then
// compute runs once per distinct text (with the GIL, on this thread) and for each element that is no
// plain text. `compute` must give the same result for equal texts. An element that is no text in a record
// not kept (keep[i] false) is not computed: out[i] = `skipped`. False, with nothing computed, when the
// column holds too many distinct texts for this to pay.
template <class R, class F>
bool map_objects_by_text(PyObject *const *v, size_t n, R *out, F &&compute, const bool *keep = nullptr,
                         R skipped = R{}) {
    constexpr uint32_t none = detail::LocalTexts::none;
    std::vector<uint32_t> ids(n);
    detail::LocalTexts tables[2];
    bool full[2] = {false, false};
    in_two_parts(n, [&](size_t begin, size_t end, int part) {
        detail::LocalTexts &t = tables[part];
        for (size_t i = begin; i < end; ++i) {
            PyObject *o = v[i];
            if (!detail::LocalTexts::plain_text(o)) {
                ids[i] = none;
                continue;
            }
            const uint32_t id = t.id_of(o);
            if (id == none) {
                full[part] = true;
                return;
            }
            ids[i] = id;
        }
    });
    if (full[0] || full[1]) return false;
    std::vector<R> results[2];
    for (int part = 0; part < 2; ++part)
        for (size_t k = 0; k < tables[part].size(); ++k) results[part].push_back(compute(tables[part].text(k)));
    const size_t mid = two_parts_split(n);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t id = ids[i];
        if (id != none)
            out[i] = results[i < mid ? 0 : 1][id];
        else if (keep != nullptr && !keep[i])
            out[i] = skipped;
        else
            out[i] = compute(v[i] == nullptr ? Py_None : v[i]);
    }
    return true;
}

}  // namespace vk
