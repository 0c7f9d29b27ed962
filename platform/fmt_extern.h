// fmt's formatting core for char is compiled into the shared fmt library,
// but its header does not say so: every unit that logs would otherwise
// generate the whole of it again (integer, float and padding writers), a
// tenth of each unit's code. Declared here, it is taken from the library.
#pragma once

#include <fmt/format.h>

// The declaration matches fmt 9; fmt 10 and later declare it in their header.
// Clang spells the parameter type in the symbol's name differently from the
// GCC that built the library, so there the symbol would not be found.
#if !defined(FMT_HEADER_ONLY) && FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(__clang__)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
