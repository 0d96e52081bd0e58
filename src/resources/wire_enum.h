#pragma once

#include <type_traits>

#include <fmt/format.h>

// Enumerations whose numbers travel: on a board's wire, in the API and in the
// stored files. Values cross between the enumeration and its number only
// through these helpers, so that every such crossing is visible.
namespace thraxel::resources {

template <typename E>
concept WireEnum = std::is_enum_v<E>;

// The number `value` has on the wire and in the files.
template <WireEnum E>
constexpr std::underlying_type_t<E> ToWire(E value) {
  return static_cast<std::underlying_type_t<E>>(value);
}

// The enumeration value with number `number`. A number without an enumerator
// is kept as it is (the enumerations have a fixed underlying type): callers that
// must refuse unknown values check them themselves.
template <WireEnum E>
constexpr E FromWire(std::underlying_type_t<E> number) {
  return static_cast<E>(number);
}

// Base of the fmt formatter of an enumeration that is logged as its number:
//   template <> struct fmt::formatter<E> : thraxel::resources::WireEnumFormatter<E> {};
template <WireEnum E>
struct WireEnumFormatter : fmt::formatter<std::underlying_type_t<E>> {
  template <typename FormatContext>
  auto format(E value, FormatContext& ctx) const {
    return fmt::formatter<std::underlying_type_t<E>>::format(ToWire(value), ctx);
  }
};

}  // namespace thraxel::resources
