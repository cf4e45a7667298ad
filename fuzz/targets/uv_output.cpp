// What uv prints and the pyvenv.cfg an install leaves in the environment,
// both written under the control of the code an install runs.
#include "install/sync.h"
#include "kvo/error.h"
#include "targets.h"
#include "uv/cli.h"

namespace tarn::fuzz {

int uv_output(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    (void)uv::reports_missing_interpreter(text);
    (void)uv::reports_stale_lock(text);
    (void)install::read_only_project_hint(text);
    if (const auto version = uv::pyvenv_version(text)) {
        require(kvo::is_valid_utf8(*version), "an environment's Python version is valid UTF-8");
        require(version->find_first_of("\n\r\x1b") == std::string::npos,
                "an environment's Python version is one plain line");
        // At most 64 characters of at most four bytes each.
        require(version->size() <= 256, "an environment's Python version is short");
    }
    return 0;
}

}  // namespace tarn::fuzz
