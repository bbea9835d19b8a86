#include "hotkeys/KeySymbols.h"

#include <X11/keysym.h>

#include <array>
#include <utility>

namespace brv::hotkeys {

std::optional<uint32_t> keysymForKeyCode(uint32_t keyCode) {
    // Stored settings hold these codes, so the table never changes; codes
    // of keys other than letters and digits are not taken as hot keys.
    static constexpr std::array<std::pair<uint32_t, uint32_t>, 36> kTable{{
        {0, XK_a},  {1, XK_s},  {2, XK_d},  {3, XK_f},  {4, XK_h},  {5, XK_g},  {6, XK_z},  {7, XK_x},  {8, XK_c},
        {9, XK_v},  {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e}, {15, XK_r}, {16, XK_y}, {17, XK_t}, {18, XK_1},
        {19, XK_2}, {20, XK_3}, {21, XK_4}, {22, XK_6}, {23, XK_5}, {25, XK_9}, {26, XK_7}, {28, XK_8}, {29, XK_0},
        {31, XK_o}, {32, XK_u}, {34, XK_i}, {35, XK_p}, {37, XK_l}, {38, XK_j}, {40, XK_k}, {45, XK_n}, {46, XK_m},
    }};
    for (const auto& [code, keysym] : kTable) {
        if (code == keyCode) return keysym;
    }
    return std::nullopt;
}

}  // namespace brv::hotkeys
