// The app's fixed palette as plain sRGB triples, so that the core (which has
// no GUI module) can hand colours to the screens. The widgets turn them into
// QColor where they draw.
#pragma once

#include <array>
#include <cstdint>

namespace vornvale {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend constexpr bool operator==(Rgb, Rgb) = default;
};

namespace Theme {
inline constexpr Rgb bg{253, 246, 227};
inline constexpr Rgb panel{238, 232, 213};
inline constexpr Rgb panel2{245, 239, 220};
inline constexpr Rgb line{221, 214, 193};
inline constexpr Rgb text{88, 110, 117};
inline constexpr Rgb heading{7, 54, 66};
inline constexpr Rgb muted{131, 148, 150};
inline constexpr Rgb accent{42, 161, 152};
inline constexpr Rgb onAccent{0, 43, 54};
inline constexpr Rgb ok{28, 122, 115};
inline constexpr Rgb okBg{217, 238, 233};
inline constexpr Rgb okText{15, 90, 85};
inline constexpr Rgb warn{154, 91, 0};
inline constexpr Rgb warnBright{227, 163, 59};
inline constexpr Rgb danger{163, 58, 15};
inline constexpr Rgb dangerBg{248, 233, 221};
inline constexpr Rgb dangerText{122, 46, 12};
inline constexpr Rgb dBg{0, 43, 54};
inline constexpr Rgb dPanel{7, 54, 66};
inline constexpr Rgb dPanel2{1, 50, 61};
inline constexpr Rgb dLine{13, 69, 82};
inline constexpr Rgb dText{147, 161, 161};
inline constexpr Rgb dBright{238, 232, 213};
inline constexpr Rgb dMuted{101, 123, 131};

// One colour per tier of the six-tier history policy.
inline constexpr std::array<Rgb, 6> tierColors{
    Rgb{203, 75, 22}, Rgb{227, 163, 59}, Rgb{42, 161, 152},
    Rgb{38, 139, 210}, Rgb{108, 113, 196}, Rgb{88, 110, 117},
};
}  // namespace Theme

}  // namespace vornvale
