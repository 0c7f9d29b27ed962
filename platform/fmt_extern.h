// fmt's formatting core for char is compiled into the shared fmt library,
// but its header does not say so: every unit that logs would otherwise
// generate the whole of it again (integer, float and padding writers), a
// tenth of each unit's code. Declared here, it is taken from the library.
#pragma once

#include <fmt/format.h>

#ifndef FMT_HEADER_ONLY
namespace fmt {
inline namespace v9 {
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
}  // namespace v9
}  // namespace fmt
#endif
