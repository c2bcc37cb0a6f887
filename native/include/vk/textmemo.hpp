// Results of a per-value computation on texts, remembered by the text's content for the length of one
// check. A payload parsed from JSON holds a new string object per record for the same few categories, so
// remembering by identity misses every time; by content, each distinct text is computed once. Python keeps
// a text's hash in the object, so a column's texts are hashed once across all the checks that read it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <utility>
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

// Exact `str` keys and their values, looked up from memory alone by the hash Python has stored in the
// looked-up text (no interpreter: safe on a second thread while the caller holds the GIL). The table owns its
// keys: a key handed out by a mapping's iteration may die at the end of the loop pass that inserted it.
template <class R>
class StoredHashTable {
public:
    StoredHashTable() = default;
    StoredHashTable(const StoredHashTable &) = delete;
    StoredHashTable &operator=(const StoredHashTable &) = delete;
    ~StoredHashTable() {
        for (const Slot &s : slots_) Py_XDECREF(s.text);
    }
    // False (nothing added) for a key that is no exact, ready str or cannot be hashed.
    bool insert(PyObject *key, R value) {
        if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_READY(key)) return false;
        const Py_hash_t h = text_hash(key);
        if (h == -1) {
            PyErr_Clear();
            return false;
        }
        if (count_ * 2 >= slots_.size()) grow();
        Slot &s = slots_[index(key, h)];
        if (s.text == nullptr) {
            Py_INCREF(key);
            s = Slot{key, h, value};
            ++count_;
        }
        return true;
    }
    // 1 with *value set, 0 when no key equals `o`, -1 when `o` is no exact, ready str with a stored hash.
    int find(PyObject *o, R *value) const {
        if (o == nullptr || Py_TYPE(o) != &PyUnicode_Type || !PyUnicode_IS_READY(o)) return -1;
        const Py_hash_t h = reinterpret_cast<PyASCIIObject *>(o)->hash;
        if (h == -1) return -1;
        const Slot &s = slots_[index(o, h)];
        if (s.text == nullptr) return 0;
        *value = s.value;
        return 1;
    }

private:
    struct Slot {
        PyObject *text = nullptr;
        Py_hash_t hash = 0;
        R value{};
    };
    size_t index(PyObject *o, Py_hash_t h) const {
        const size_t mask = slots_.size() - 1;
        size_t i = static_cast<size_t>((static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
        while (slots_[i].text != nullptr && !(slots_[i].hash == h && same_text(slots_[i].text, o))) i = (i + 1) & mask;
        return i;
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.size() * 2, Slot{});
        for (const Slot &s : old)
            if (s.text != nullptr) slots_[index(s.text, s.hash)] = s;
    }
    std::vector<Slot> slots_ = std::vector<Slot>(16);
    size_t count_ = 0;
};

template <class R>
class TextMemo {
public:
    TextMemo() = default;
    TextMemo(const TextMemo &) = delete;
    TextMemo &operator=(const TextMemo &) = delete;
    ~TextMemo() {
        for (const Slot &s : slots_) Py_XDECREF(s.text);
    }

    // compute(o) for an exact `str` o, remembered by content. The memo owns the texts it keeps: compute may
    // run Python code that drops the caller's reference to any element of a column, `o` included. Other
    // objects, and texts beyond the table's capacity, are computed every time.
    template <class F>
    R get(PyObject *o, F &&compute) {
        return get_kept(o, compute).first;
    }
    // get(), and whether the memo holds `o` itself as a key.
    template <class F>
    [[gnu::always_inline]] std::pair<R, bool> get_kept(PyObject *o, F &&compute) {
        if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_READY(o)) return {compute(o), false};  // text of the old C API too
        const Py_hash_t h = text_hash(o);
        if (h == -1) {
            PyErr_Clear();
            return {compute(o), false};
        }
        const size_t mask = slots_.size() - 1;
        size_t i = static_cast<size_t>((static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
        while (slots_[i].text != nullptr) {
            if (slots_[i].hash == h && same_text(slots_[i].text, o)) return {slots_[i].value, slots_[i].text == o};
            i = (i + 1) & mask;
        }
        return remember(i, h, o, compute);
    }

    // No room for another text: texts not yet remembered are computed every time.
    bool full() const { return count_ * 2 >= slots_.size(); }

private:
    struct Slot {
        PyObject *text = nullptr;
        Py_hash_t hash = 0;
        R value{};
    };
    // A reference of our own, dropped at the end of its scope unless handed on.
    struct Held {
        PyObject *p;
        explicit Held(PyObject *o) : p(o) { Py_INCREF(o); }
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;
        ~Held() { Py_XDECREF(p); }
        PyObject *release() { PyObject *r = p; p = nullptr; return r; }
    };

    // The first meeting of a text (kept out of line: the lookups above are the loops' hot path).
    template <class F>
    [[gnu::noinline]] std::pair<R, bool> remember(size_t i, Py_hash_t h, PyObject *o, F &compute) {
        Held held(o);  // alive across compute
        const R v = compute(o);
        if (count_ * 2 >= slots_.size()) return {v, false};
        slots_[i] = Slot{held.release(), h, v};
        ++count_;
        return {v, true};
    }

    std::vector<Slot> slots_ = std::vector<Slot>(4096);
    size_t count_ = 0;
};

}  // namespace vk

