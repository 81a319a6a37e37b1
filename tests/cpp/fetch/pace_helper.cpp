// Downloads one URL with the standard client so a test can watch two processes share the NOMADS
// pacing. Exit status 0 on success.

#include <cstdio>

#include "fetch/client.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fetch_pace_helper URL\n");
    return 2;
  }
  using namespace std::chrono_literals;
  const fetchcore::DownloadClient client(fetchcore::DownloadConfig{10s, 0}, fetchcore::build_agent(10s));
  const auto result = client.get_bytes(argv[1]);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
