#pragma once
// Where the download client's notices go: progress lines, retry and cooldown lines, cache
// warnings. Each call receives one complete text exactly as it would appear on the terminal.

#include <functional>
#include <string>
#include <string_view>

namespace fetchcore {

using NoticeSink = std::function<void(std::string_view)>;

// Writes every notice to standard error unchanged (the default sink).
NoticeSink stderr_notices();

// Gives `text` to `notices` when a sink is set there, to standard error otherwise (a caller handed no
// sink, or an empty one).
void notify(const NoticeSink* notices, std::string_view text);

// A cache warning as the terminal shows it: "atmocalc cache: {text}" and a line end. The download
// client's own cache and the decoded-field records beside it warn in the one form, a path in the
// text in the core's debug quoting.
std::string cache_warning(std::string_view text);

}  // namespace fetchcore
