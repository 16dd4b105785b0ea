#pragma once
// The English month abbreviations that HTTP dates are written and read with.
#include <array>
#include <string_view>

namespace dovecote::core {

// January first; each exactly three letters with a capital initial.
inline constexpr std::array<std::string_view, 12> kMonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace dovecote::core
