/*
 * Turns a line's raw bytes into readable text: carriage return and line feed become \r and \n, and
 * other control or non-ASCII bytes become hex escapes.
 */
#include "sim/text.h"

#include <cstdio>

namespace sim {

std::string printable(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            // Byte 0x13 becomes the four characters \x13, and eight bytes hold these plus the
            // terminator.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

}  // namespace sim
