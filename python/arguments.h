// Conversion of the methods' arguments: integers, reals, fixed-length and variable-length
// sequences of them, and (N, 3) point arrays.
//
// Sequences are read by the length they report, one item at a time. A conversion that
// fails with an ordinary exception refuses the argument (the call then fails with
// TypeError); KeyboardInterrupt, SystemExit and MemoryError are kept and raised
// unchanged when the method is entered, and no later argument is converted after one.
// A points array that is not C-contiguous, aligned float64 is converted into one.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace geom::binding {

namespace nb = nanobind;

// An int argument (32 bits).
struct Int32 {
    int32_t value = 0;
    operator int32_t() const { return value; }
};
// A float argument.
struct Real {
    double value = 0.0;
    operator double() const { return value; }
};
// A sequence argument of exactly N items.
template <typename Item, size_t N>
struct Fixed {
    std::array<Item, N> items{};
    Item operator[](size_t i) const { return items[i]; }
};
using RealTriple = Fixed<double, 3>;
using RealQuadruple = Fixed<double, 4>;
using IntTriple = Fixed<int32_t, 3>;
// A sequence argument of any length.
struct RealList {
    std::vector<double> items;
};

// An (N, 3) float64 C-ordered host array, read in place when the caller's array is one
// (and aligned); other arrays are converted or copied into that form.
using PointsArray = nb::ndarray<const double, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu>;
struct Points {
    PointsArray array;          // the caller's array, or a converted one
    std::vector<double> copy;   // its rows, when the array's data is not aligned for doubles
    const double* data = nullptr;
    int64_t count = 0;
    const double* rows() const { return data; }
};

// Outcome of one conversion step.
enum class Read { Ok, Refused, Raised };

// Sorts the pending Python error: the three kinds that must reach the caller are kept
// in `raised`, any other is cleared (the argument is refused).
inline Read failed(std::optional<nb::python_error>& raised) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit) ||
        PyErr_ExceptionMatches(PyExc_MemoryError)) {
        raised.emplace();  // takes the error indicator
        return Read::Raised;
    }
    PyErr_Clear();
    return Read::Refused;
}

inline Read readInt32(PyObject* o, bool convert, int32_t& out, std::optional<nb::python_error>& raised) {
    nb::object index;
    if (!PyLong_CheckExact(o)) {
        if (!convert) return Read::Refused;
        if (!PyLong_Check(o)) {  // not an int subclass: through __index__, if it has one
            PyNumberMethods* number = Py_TYPE(o)->tp_as_number;
            if (number == nullptr || number->nb_index == nullptr) return Read::Refused;
            index = nb::steal(PyNumber_Index(o));
            if (!index.is_valid()) return failed(raised);
            o = index.ptr();
        }
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return failed(raised);
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) return Read::Refused;
    out = static_cast<int32_t>(v);
    return Read::Ok;
}

inline Read readReal(PyObject* o, bool convert, double& out, std::optional<nb::python_error>& raised) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return Read::Ok;
    }
    if (!convert) return Read::Refused;
    const double v = PyFloat_AsDouble(o);  // __float__, or __index__
    if (v == -1.0 && PyErr_Occurred()) return failed(raised);
    out = v;
    return Read::Ok;
}

inline Read readItem(PyObject* o, bool convert, double& out, std::optional<nb::python_error>& raised) {
    return readReal(o, convert, out, raised);
}
inline Read readItem(PyObject* o, bool convert, int32_t& out, std::optional<nb::python_error>& raised) {
    return readInt32(o, convert, out, raised);
}

// The length a sequence reports; Refused for objects that are not sequences, and for
// str and bytes, which are sequences of characters.
inline Read sequenceLength(PyObject* o, Py_ssize_t& length, std::optional<nb::python_error>& raised) {
    if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) return Read::Refused;
    length = PySequence_Size(o);
    return length < 0 ? failed(raised) : Read::Ok;
}

// The items of a sequence, once prepare(length) has taken its length (Ok, or why not),
// each converted and handed to store(i, item). A long read of a sequence without
// Python code of its own still lets signals be handled.
template <typename Item, typename Prepare, typename Store>
Read readSequence(PyObject* o, bool convert, std::optional<nb::python_error>& raised, Prepare prepare, Store store) {
    Py_ssize_t length = 0;
    const Read counted = sequenceLength(o, length, raised);
    if (counted != Read::Ok) return counted;
    const Read taken = prepare(static_cast<size_t>(length));
    if (taken != Read::Ok) return taken;
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (i % 4096 == 4095 && PyErr_CheckSignals() != 0) return failed(raised);
        const nb::object item = nb::steal(PySequence_GetItem(o, i));
        if (!item.is_valid()) return failed(raised);
        Item value{};
        const Read got = readItem(item.ptr(), convert, value, raised);
        if (got != Read::Ok) return got;
        store(static_cast<size_t>(i), value);
    }
    return Read::Ok;
}

// True when an earlier argument of this call raised one of the kept errors: the call
// will raise it, so nothing more is converted.
inline bool earlierArgumentRaised(const nb::detail::cleanup_list* cleanup) {
    if (cleanup == nullptr) return false;
    for (size_t i = 1; i < cleanup->size(); ++i)
        if (PyExceptionInstance_Check((*cleanup)[i])) return true;
    return false;
}

}  // namespace geom::binding

namespace nanobind::detail {

// The members every argument caster below shares: the converted value, the kept
// error, and the conversion operators that raise it when the method is entered.
#define GEOM_ARGUMENT_CASTER(Value_, descr)                                              \
    using Value = Value_;                                                                \
    static constexpr auto Name = descr;                                                  \
    template <typename T_>                                                               \
    using Cast = movable_cast_t<T_>;                                                     \
    template <typename T_>                                                               \
    static constexpr bool can_cast() {                                                   \
        return true;                                                                     \
    }                                                                                    \
    explicit operator Value*() { return &checked(); }                                    \
    explicit operator Value&() { return checked(); }                                     \
    explicit operator Value&&() { return std::move(checked()); }                         \
    Value& checked() {                                                                   \
        if (raised) throw *raised;                                                       \
        return value;                                                                    \
    }                                                                                    \
    /* Ok: converted; Raised: kept (and marked for the later arguments); Refused. */     \
    bool settle(geom::binding::Read r, cleanup_list* cleanup) {                          \
        if (r == geom::binding::Read::Raised && cleanup != nullptr)                      \
            cleanup->append(raised->value().inc_ref().ptr());                            \
        return r != geom::binding::Read::Refused;                                        \
    }                                                                                    \
    Value value{};                                                                       \
    std::optional<python_error> raised;

template <>
struct type_caster<geom::binding::Int32> {
    GEOM_ARGUMENT_CASTER(geom::binding::Int32, const_name("int"))
    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        if (geom::binding::earlierArgumentRaised(cleanup)) return true;
        const bool convert = flags & (uint32_t)cast_flags::convert;
        return settle(geom::binding::readInt32(src.ptr(), convert, value.value, raised), cleanup);
    }
};

template <>
struct type_caster<geom::binding::Real> {
    GEOM_ARGUMENT_CASTER(geom::binding::Real, const_name("float"))
    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        if (geom::binding::earlierArgumentRaised(cleanup)) return true;
        const bool convert = flags & (uint32_t)cast_flags::convert;
        return settle(geom::binding::readReal(src.ptr(), convert, value.value, raised), cleanup);
    }
};

template <typename Item, size_t N>
struct type_caster<geom::binding::Fixed<Item, N>> {
    using FixedValue = geom::binding::Fixed<Item, N>;
    GEOM_ARGUMENT_CASTER(FixedValue,
                         io_name("collections.abc.Sequence", "list") + const_name("[") +
                             make_caster<Item>::Name + const_name("]"))
    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        using geom::binding::Read;
        if (geom::binding::earlierArgumentRaised(cleanup)) return true;
        const bool convert = flags & (uint32_t)cast_flags::convert;
        const Read r = geom::binding::readSequence<Item>(
            src.ptr(), convert, raised, [](size_t length) { return length == N ? Read::Ok : Read::Refused; },
            [&](size_t i, Item v) { value.items[i] = v; });
        return settle(r, cleanup);
    }
};

template <>
struct type_caster<geom::binding::RealList> {
    GEOM_ARGUMENT_CASTER(geom::binding::RealList, io_name("collections.abc.Sequence", "list") +
                                                      const_name("[float]"))
    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        using geom::binding::Read;
        if (geom::binding::earlierArgumentRaised(cleanup)) return true;
        const bool convert = flags & (uint32_t)cast_flags::convert;
        const auto prepare = [&](size_t length) {
            try {
                value.items.resize(length);
                return Read::Ok;
            } catch (const std::exception&) {  // bad_alloc, length_error
                PyErr_NoMemory();
                return geom::binding::failed(raised);
            }
        };
        const Read r = geom::binding::readSequence<double>(src.ptr(), convert, raised, prepare,
                                                           [&](size_t i, double v) { value.items[i] = v; });
        return settle(r, cleanup);
    }
};

template <>
struct type_caster<geom::binding::Points> {
    using Array = geom::binding::PointsArray;
    GEOM_ARGUMENT_CASTER(geom::binding::Points,
                         const_name("ndarray[dtype=float64, shape=(*, 3), order='C']"))

    static bool aligned(const Array& array) {
        return reinterpret_cast<uintptr_t>(array.data()) % alignof(double) == 0;
    }

    // Takes a converted array: read in place when aligned, else its rows are copied.
    geom::binding::Read adopt(Array&& array) {
        value.array = std::move(array);
        value.count = static_cast<int64_t>(value.array.shape(0));
        value.data = value.array.data();
        if (aligned(value.array)) return geom::binding::Read::Ok;
        try {
            value.copy.resize(static_cast<size_t>(3 * value.count));
        } catch (const std::exception&) {
            PyErr_NoMemory();
            return geom::binding::failed(raised);
        }
        if (value.count > 0) std::memcpy(value.copy.data(), value.data, value.copy.size() * sizeof(double));
        value.data = value.copy.data();
        return geom::binding::Read::Ok;
    }

    // Arrays the generic conversion leaves alone: other byte orders and extended
    // precision are converted with the array's own astype; complex ones are refused
    // with a message of their own.
    geom::binding::Read convertNumeric(handle src, uint32_t flags, cleanup_list* cleanup) {
        using geom::binding::Read;
        const object dtype = steal(PyObject_GetAttrString(src.ptr(), "dtype"));
        if (!dtype.is_valid()) return geom::binding::failed(raised);
        const object kind = steal(PyObject_GetAttrString(dtype.ptr(), "kind"));
        if (!kind.is_valid()) return geom::binding::failed(raised);
        if (!PyUnicode_Check(kind.ptr())) return Read::Refused;
        const char* k = PyUnicode_AsUTF8(kind.ptr());
        if (k == nullptr) return geom::binding::failed(raised);
        if (std::strcmp(k, "c") == 0) {
            PyErr_SetString(PyExc_TypeError,
                            "points: complex arrays are refused (converting them to float64 would "
                            "drop the imaginary parts)");
            raised.emplace();
            return Read::Raised;
        }
        if (std::strcmp(k, "f") != 0 && std::strcmp(k, "i") != 0 && std::strcmp(k, "u") != 0 &&
            std::strcmp(k, "b") != 0)
            return Read::Refused;
        const object converted = steal(PyObject_CallMethod(src.ptr(), "astype", "ss", "float64", "C"));
        if (!converted.is_valid()) return geom::binding::failed(raised);
        make_caster<Array> inner;
        if (!inner.from_python(converted, flags & ~(uint32_t)cast_flags::convert, cleanup)) return Read::Refused;
        return adopt(std::move(inner.value));
    }

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        using geom::binding::Read;
        if (geom::binding::earlierArgumentRaised(cleanup)) return true;
        const bool convert = flags & (uint32_t)cast_flags::convert;
        make_caster<Array> inner;
        if (inner.from_python(src, flags & ~(uint32_t)cast_flags::convert, cleanup)) {
            if (!convert && !aligned(inner.value)) return false;
            return settle(adopt(std::move(inner.value)), cleanup);
        }
        if (!convert) return false;
        if (inner.from_python(src, flags, cleanup)) return settle(adopt(std::move(inner.value)), cleanup);
        return settle(convertNumeric(src, flags, cleanup), cleanup);
    }
};

#undef GEOM_ARGUMENT_CASTER

}  // namespace nanobind::detail
