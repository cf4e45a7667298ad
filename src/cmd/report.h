// `tarn report`: what ran in this project and what the sandbox blocked,
// read back from the receipt log, and on request a tarn.toml stanza that
// would allow the blocked hosts and paths. It writes nothing.
#pragma once

#include <string>
#include <vector>

namespace tarn::cmd {

// A command line short enough for one report line: programs by their file
// name, white space collapsed, at most 60 characters.
std::string shorten_command(const std::vector<std::string>& argv);

}  // namespace tarn::cmd
