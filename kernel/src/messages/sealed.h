// A message family's variant whose copy, move and destruction are compiled
// once, in the family's own unit. libstdc++ builds each of them from a chain
// of constructors as deep as the alternative's index: for the 65 Control
// messages that cost every unit that copied one about half a minute of
// compiling. std::visit, get_if, holds_alternative and == take a Sealed as
// the variant it is; assigning an alternative converts it first.
#pragma once

#include <utility>

#include "platform/error.h"

namespace vemor::messages {

template <class V>
struct Sealed : V {
  using Variant = V;
  using V::V;
  Sealed();
  Sealed(const Sealed&);
  Sealed(Sealed&&) noexcept;
  Sealed& operator=(const Sealed&);
  Sealed& operator=(Sealed&&) noexcept;
  ~Sealed();

  const V& variant() const { return *this; }
};

// Out of line so that `extern template struct Sealed<V>;` beside a family
// keeps every other unit from compiling them.
template <class V>
Sealed<V>::Sealed() = default;
template <class V>
Sealed<V>::Sealed(const Sealed&) = default;
template <class V>
Sealed<V>::Sealed(Sealed&&) noexcept = default;
template <class V>
Sealed<V>& Sealed<V>::operator=(const Sealed&) = default;
template <class V>
Sealed<V>& Sealed<V>::operator=(Sealed&&) noexcept = default;
template <class V>
Sealed<V>::~Sealed() = default;

// A decoded variant, moved into its sealed form.
template <class S>
Result<S> seal(Result<typename S::Variant> decoded) {
  if (!decoded) return fail(std::move(decoded.error()));
  S out;
  static_cast<typename S::Variant&>(out) = std::move(*decoded);
  return out;
}

}  // namespace vemor::messages
