/*
 * Turns BoxInstructions into JSON text and back, so the tool can hand its whole set of decisions
 * to kvo-box as one string.
 */
#include "linux/box_instructions.h"

#include "kvo/json_optional.h"

namespace kvo {

// Only the fields named here are written and read; a field added to the struct but left out of
// this list would not reach kvo-box.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(BoxInstructions, argv, env, cwd, interactive, isolate_network, unix_sockets, read, write,
                                   git_paths, proxy_port, fsize_bytes, cpu_secs, parent_pid,
                                   cgroup_tasks, init_cgroup)

std::string to_json(const BoxInstructions& box) { return nlohmann::json(box).dump(); }

KvoResult<BoxInstructions> box_instructions_from_json(const std::string& text) {
    try {
        return nlohmann::json::parse(text).get<BoxInstructions>();
    } catch (const nlohmann::json::exception& e) {
        // Parse errors and wrong-typed or missing fields all come back as an internal error rather
        // than as an exception.
        return tl::unexpected(KvoError::internal(std::string("unreadable box instructions: ") + e.what()));
    }
}

}  // namespace kvo
