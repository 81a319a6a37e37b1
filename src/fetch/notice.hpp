#pragma once
// Where the download client's notices go: progress lines, retry and cooldown lines, cache
// warnings. Each call receives one complete text exactly as it would appear on the terminal.

#include <functional>
#include <string_view>

namespace fetchcore {

using NoticeSink = std::function<void(std::string_view)>;

// Writes every notice to standard error unchanged (the default sink).
NoticeSink stderr_notices();

}  // namespace fetchcore
