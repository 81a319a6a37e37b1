#pragma once
// A loopback server standing in for every public model-data endpoint: CORVANE_URL_REWRITE sends
// each endpoint base to its own folder of the served tree, so logical URLs (and with them NOMADS
// detection and pacing) stay those of the real hosts.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_test/loopback_server.hpp"
#include "corvane_test/env.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/notices.hpp"
#include "io/fetch.hpp"
#include "models/urls.hpp"

namespace io_test {

using corvane_models::Endpoint;

inline constexpr Endpoint kEndpoints[] = {
    Endpoint::Nomads,         Endpoint::HrrrBucket, Endpoint::GfsBucket,     Endpoint::GefsBucket,
    Endpoint::RapBucket,      Endpoint::NamBucket,  Endpoint::NbmBucket,     Endpoint::RrfsBucket,
    Endpoint::GoogleStorage,  Endpoint::AzureHrrr,  Endpoint::EcmwfOpenData, Endpoint::NceiArchive,
    Endpoint::GdexFileServer,
};

inline std::string endpoint_folder(Endpoint endpoint) {
  return "e" + std::to_string(static_cast<int>(endpoint));
}

inline std::string rewrite_rules(const std::string& server_base) {
  std::string rules;
  for (const Endpoint e : kEndpoints) {
    if (!rules.empty()) rules += ',';
    rules += std::string(corvane_models::endpoint_base(e)) + "=" + server_base + "/" + endpoint_folder(e);
  }
  return rules;
}

inline std::string read_data(std::string_view relative) {
  return corvane_test::read_file(std::filesystem::path(CORVANE_TEST_DATA_DIR) / relative);
}

struct LoopbackTree : ::testing::Test {
  corvane_test::TempDir dir;
  corvane_test::LoopbackServer server{dir / "www"};
  corvane_test::ScopedEnv rewrite{"CORVANE_URL_REWRITE", rewrite_rules(server.base())};
  corvane_test::ScopedEnv interval{"CORVANE_NOMADS_MIN_INTERVAL_MS", "1"};
  corvane_test::ScopedEnv cooldown{"CORVANE_NOMADS_COOLDOWN_MS", "20"};
  corvane_test::ScopedEnv state{"CORVANE_NOMADS_RATE_STATE", (dir / "nomads.state").string()};
  corvane_test::ScopedEnv log{"CORVANE_NOMADS_REQUEST_LOG", std::nullopt};
  // Notices (progress, retries, cooldowns) are collected here instead of reaching standard error.
  std::shared_ptr<std::vector<std::string>> notices = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> notices_mutex = std::make_shared<std::mutex>();
  corvane_io::FetchContext context =
      corvane_io::FetchContext::make_default([notices = notices, m = notices_mutex](std::string_view text) {
        std::lock_guard lock(*m);
        notices->emplace_back(text);
      });

  // Path on the server of a logical URL.
  static std::string served_path(std::string_view logical_url) {
    for (const Endpoint e : kEndpoints) {
      const std::string_view base = corvane_models::endpoint_base(e);
      if (logical_url.starts_with(base))
        return "/" + endpoint_folder(e) + std::string(logical_url.substr(base.size()));
    }
    ADD_FAILURE() << "no endpoint serves " << logical_url;
    return {};
  }

  void publish(std::string_view logical_url, std::string_view content) const {
    corvane_test::write_file(dir / ("www" + served_path(logical_url)), content);
  }

  // Requests the server saw, as "METHOD path[ range]".
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      out.push_back(r.method + " " + r.path + (r.range ? " " + *r.range : ""));
    return out;
  }
};

}  // namespace io_test
