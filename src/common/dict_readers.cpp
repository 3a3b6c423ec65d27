/*
 * Implements the parameter-dict readers on top of one lookup. A key is tested with the Python
 * containment protocol. A missing dict or key yields the default, and a present value is converted
 * to the reader's type with pybind11's cast.
 */
#include "common/dict_readers.hpp"

namespace py = pybind11;

namespace planekit {

namespace {

/// The value under `key`, or a null object when the dict (or the key) is
/// missing. The containment test's own errors propagate unchanged.
py::object lookup(OptionalDict dict, const char* key) {
    // A null handle counts as no dict, so callers may pass an absent dict straight through.
    if (!dict) return py::object();
    const py::str name(key);
    // PySequence_Contains uses the object's own containment, so key equality follows Python rules.
    // It returns -1 with a Python error set, which error_already_set captures.
    const int present = PySequence_Contains(dict.ptr(), name.ptr());
    if (present < 0) throw py::error_already_set();
    if (present == 0) return py::object();
    // The handle is borrowed as a dict without a type check and indexed, which looks the key up a
    // second time.
    return py::reinterpret_borrow<py::dict>(dict)[name];
}

template <class T>
T read(OptionalDict dict, const char* key, const T& default_value) {
    const py::object value = lookup(dict, key);
    // A key whose value is None is not treated as missing; it goes to py::cast like any other
    // value.
    if (!value) return default_value;
    return py::cast<T>(value);
}

}  // namespace

// Same containment test as lookup, for callers holding a dict that must exist.
bool dict_has(const py::dict& dict, const char* key) {
    const py::str name(key);
    const int present = PySequence_Contains(dict.ptr(), name.ptr());
    if (present < 0) throw py::error_already_set();
    return present != 0;
}

float dict_get_float(OptionalDict dict, const char* key, float default_value) {
    return read<float>(dict, key, default_value);
}

std::uint64_t dict_get_size(OptionalDict dict, const char* key, std::uint64_t default_value) {
    return read<std::uint64_t>(dict, key, default_value);
}

std::uint32_t dict_get_u32(OptionalDict dict, const char* key, std::uint32_t default_value) {
    return read<std::uint32_t>(dict, key, default_value);
}

std::int32_t dict_get_int(OptionalDict dict, const char* key, std::int32_t default_value) {
    return read<std::int32_t>(dict, key, default_value);
}

bool dict_get_bool(OptionalDict dict, const char* key, bool default_value) {
    return read<bool>(dict, key, default_value);
}

std::string dict_get_string(OptionalDict dict, const char* key, const std::string& default_value) {
    return read<std::string>(dict, key, default_value);
}

}  // namespace planekit
