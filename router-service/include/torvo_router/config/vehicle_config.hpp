// Loading the vehicle configuration from YAML at start-up.
//
// The file holds one YAML mapping whose keys are the member names of EvConfig.
// Missing keys keep the built-in values, unknown keys are skipped with whatever
// value they carry, a known key given twice is refused. Numbers are read as
// 64-bit floats and narrowed to 32 bits; values are not range-checked here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "brevane_routing/config.hpp"
#include "support/error.hpp"

namespace torvo_router::vehicle_config {

// The longest vehicle file read, far above any real one (a few hundred bytes): a
// device or a huge file named by mistake ends the start-up before it fills memory.
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// Reads and maps the YAML file at `path`. Errors: "read vehicle YAML <path>" over
// the operating system's error or over the file being longer than kMaxFileBytes, or
// "parse vehicle YAML <path>" over the YAML reader's error (with its line and column).
support::Result<brevane_routing::config::EvConfig> load_ev_config_yaml(
    const std::filesystem::path& path);

// Loads <config_dir>/vehicles/<vehicle_name>.yaml. The name is not validated: an
// absolute name replaces the directory, as path joining does.
support::Result<brevane_routing::config::EvConfig> load_ev_config_named(
    const std::filesystem::path& config_dir, std::string_view vehicle_name);

}  // namespace torvo_router::vehicle_config
