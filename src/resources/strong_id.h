#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <type_traits>

#include <fmt/format.h>

namespace thraxel::resources {

// A number that names one kind of thing, distinct from every other kind of
// number: an input number cannot be passed where an output number or a count
// is expected. `Tag` only tells the kinds apart. Built from the integer only
// explicitly; `Value()` gives the integer back, for the wire and for messages.
template <typename Tag, typename Rep = int64_t>
class StrongID {
  static_assert(std::is_integral_v<Rep>);

 public:
  using ValueType = Rep;

  constexpr StrongID() = default;
  constexpr explicit StrongID(Rep value) : value_(value) {}

  constexpr Rep Value() const { return value_; }

  constexpr auto operator<=>(const StrongID&) const = default;

  // Streams the plain number (test failure messages).
  template <typename CharT, typename Traits>
  friend std::basic_ostream<CharT, Traits>& operator<<(std::basic_ostream<CharT, Traits>& os, StrongID id) {
    return os << id.value_;
  }

 private:
  Rep value_ = 0;
};

}  // namespace thraxel::resources

template <typename Tag, typename Rep>
struct std::hash<thraxel::resources::StrongID<Tag, Rep>> {
  std::size_t operator()(thraxel::resources::StrongID<Tag, Rep> id) const noexcept {
    return std::hash<Rep>{}(id.Value());
  }
};

// Formats as the plain number, exactly as the integer was printed.
template <typename Tag, typename Rep>
struct fmt::formatter<thraxel::resources::StrongID<Tag, Rep>> : fmt::formatter<Rep> {
  template <typename FormatContext>
  auto format(thraxel::resources::StrongID<Tag, Rep> id, FormatContext& ctx) const {
    return fmt::formatter<Rep>::format(id.Value(), ctx);
  }
};
