#pragma once
/// Bound objects that were never initialised are refused instead of used.
///
/// Python can make an instance of a bound class without running its __init__:
/// `Cls.__new__(Cls)`, or a copy or unpickling of a Python subclass that
/// defines __getstate__. pybind11 gives such an instance a null value pointer
/// and an unconstructed holder, and its generic caster, on first use, fills the
/// null pointer with raw storage of the class's size, never constructed, and
/// passes that to the method. A progress record read from it is garbage, its
/// mutex is locked uninitialised, a voxel hash index walks arbitrary memory.
///
/// PLANEKIT_REFUSE_UNINITIALISED(T) replaces the caster of the bound class T
/// by one that checks the holder first. Every conversion of T goes through it
/// (`self` of each method, arguments by reference or pointer, py::cast), so no
/// binding has to remember a check, and the signature texts stay the binding
/// layer's own.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace planekit {

/// Throws TypeError when `src` is an instance of the bound class `bound` whose
/// C++ object was never constructed. Other objects (None, other types) pass
/// untouched to the binding layer's own handling and messages.
inline void require_initialised(pybind11::handle src, const pybind11::detail::type_info* bound) {
    if (bound == nullptr || !PyObject_TypeCheck(src.ptr(), bound->type)) return;
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(src.ptr());
    // Our classes never hand out references to objects they do not own: every
    // live instance holds its object through a constructed holder.
    if (instance->get_value_and_holder(bound).holder_constructed()) return;
    const std::string name = Py_TYPE(src.ptr())->tp_name;
    throw pybind11::type_error(name + " object is not initialised: call " + name +
                               "(...) to create it");
}

template <class T>
class InitialisedInstanceCaster : public pybind11::detail::type_caster_base<T> {
public:
    bool load(pybind11::handle src, bool convert) {
        // Before the generic caster, which would allocate the missing object.
        require_initialised(src, this->typeinfo);
        return pybind11::detail::type_caster_base<T>::load(src, convert);
    }
};

/// Body of a factory __init__ that runs Python code or releases the
/// interpreter lock before `object` exists. pybind11 skips __init__ on an
/// initialised object only when the call begins; another __init__ on the same
/// object (from another thread, or from the caller's own conversion code) can
/// finish in between, and constructing a second holder over the first would
/// leave the object registered under the wrong pointer, which aborts the
/// process when it is freed. The first __init__ to finish wins; a later one is
/// dropped, as pybind11 drops an __init__ that begins on an initialised object.
template <class T>
void construct_once(pybind11::detail::value_and_holder& self, std::unique_ptr<T> object) {
    if (self.holder_constructed()) return;
    pybind11::detail::initimpl::construct<pybind11::class_<T>>(self, std::move(object), false);
}

}  // namespace planekit

/// Use at namespace scope, after T's definition and before T is bound.
#define PLANEKIT_REFUSE_UNINITIALISED(T)                                             \
    namespace pybind11 {                                                             \
    namespace detail {                                                               \
    template <>                                                                      \
    class type_caster<T> : public ::planekit::InitialisedInstanceCaster<T> {};       \
    }                                                                                \
    }
