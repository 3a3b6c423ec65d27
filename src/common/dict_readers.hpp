#pragma once
/// Readers of one key of a parameter dict. A missing key (or no dict) gives
/// the default; a present value goes through the binding layer's standard
/// conversion to the target type, and one that does not convert fails the
/// call with pybind11::cast_error ("Unable to cast Python instance of type
/// ...", a RuntimeError in Python). No range checks: callers clamp.

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

namespace planekit {

/// An optional dict: a null handle reads as a dict without keys.
using OptionalDict = pybind11::handle;

bool dict_has(const pybind11::dict& dict, const char* key);
float dict_get_float(OptionalDict dict, const char* key, float default_value);
std::uint64_t dict_get_size(OptionalDict dict, const char* key, std::uint64_t default_value);
std::uint32_t dict_get_u32(OptionalDict dict, const char* key, std::uint32_t default_value);
std::int32_t dict_get_int(OptionalDict dict, const char* key, std::int32_t default_value);
bool dict_get_bool(OptionalDict dict, const char* key, bool default_value);
/// Text: str gives its UTF-8 bytes, bytes and bytearray their raw bytes.
std::string dict_get_string(OptionalDict dict, const char* key, const std::string& default_value);

}  // namespace planekit
