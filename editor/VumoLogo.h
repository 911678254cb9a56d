#pragma once

#include <cstddef>

// The maker's logo as SVG text (640 x 100), drawn in the editor's footer.
extern const char logoSvg[];
// Bytes of logoSvg without its terminating zero.
extern const std::size_t logoSvgBytes;
