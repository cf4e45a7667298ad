#pragma once

namespace kvo::box {

// The helper's life: root's walk of /etc, then the instructions on
// descriptor 3, then the box (the keeper never returns).
[[noreturn]] void serve_box_instructions();

}  // namespace kvo::box
