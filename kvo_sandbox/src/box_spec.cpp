/*
 * Turns a BoxSpec into JSON text and back, so box instructions can travel as a string; text that
 * cannot be read comes back as an internal error, not an exception.
 */
#include "box_spec.h"

#include "kvo/json_optional.h"

namespace kvo {

// Each listed field becomes a key of the same name, and reading fails unless every listed key is
// present.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(BoxSpec, argv, env, cwd, interactive, isolate_network, unix_sockets, read, write,
                                   git_dir, proxy_port, fsize_bytes, cpu_secs, parent_pid)

std::string to_json(const BoxSpec& spec) { return nlohmann::json(spec).dump(); }

KvoResult<BoxSpec> box_spec_from_json(const std::string& text) {
    try {
        return nlohmann::json::parse(text).get<BoxSpec>();
    } catch (const nlohmann::json::exception& e) {
        return tl::unexpected(KvoError::internal(std::string("unreadable box instructions: ") + e.what()));
    }
}

}  // namespace kvo
