// What an installed distribution says about itself in its .dist-info
// directory: its name and version, the files it installed (RECORD) and the
// commands it declares (entry_points.txt). All of it was written inside the
// install box, so each reader takes any text and gives plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::install {

// "foo 1.2.3" of "foo-1.2.3.dist-info".
std::optional<std::string> dist_label(std::string_view dir_name);
// The distribution's name in such a label.
std::string_view dist_name(std::string_view label);
// The path of each RECORD row, relative to site-packages.
std::vector<std::string> record_paths(std::string_view record);
// The names of the console and GUI scripts in entry_points.txt.
std::vector<std::string> script_names(std::string_view entry_points);

}  // namespace tarn::install
