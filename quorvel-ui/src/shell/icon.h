// The application's icon, a PNG compiled into the program (icons/icon.png).
// A constant; any thread may read it.
#pragma once

#include <string_view>

namespace quorvel::ui {

std::string_view icon_png();

}  // namespace quorvel::ui
