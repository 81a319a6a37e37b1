/*
 * Checks the JSON text that tells agents what they can ask for: its key order, the sizes of its
 * lists and that it is stable. The tests read one parsed copy through document(), and model()
 * picks a model's entry by id. The counts are exact, so adding or removing a model, a recipe or a
 * schema key means changing a number here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "products/capabilities.hpp"
#include "products/places/named_geometry.hpp"

namespace corvane_products {
namespace {

// Parsed on first use, then shared. The ordered type keeps the keys as the text has them; plain
// nlohmann::json sorts them itself, and the order test would then pass for any text.
const nlohmann::ordered_json& document() {
  static const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(agent_capabilities_json());
  return doc;
}

const nlohmann::ordered_json& model(std::string_view id) {
  for (const auto& m : document()["models"]) {
    if (m["id"].get<std::string>() == id) {
      return m;
    }
  }
  // An unknown id gives a null value that outlives the call. Looking up a key in this const null
  // throws, so a misspelt id fails its test.
  static const nlohmann::ordered_json none;
  return none;
}

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    out.push_back(it.key());
  }
  return out;
}

TEST(Capabilities, KeysPrintInByteOrder) {
  EXPECT_THAT(keys(document()),
              ::testing::ElementsAre("agent_api", "domains", "entrypoints", "models", "package",
                                     "render_glm_lightning_request_schema",
                                     "render_goes_satellite_request_schema", "render_maps_request_schema",
                                     "sample_point_timeseries_request_schema", "version"));
  const auto model_keys = keys(model("hrrr"));
  EXPECT_EQ(model_keys.front(), "cycle_hours_utc");
  EXPECT_EQ(model_keys.back(), "windowed_products");
  EXPECT_EQ(model_keys.size(), 12u);
  EXPECT_EQ(document()["render_maps_request_schema"].size(), 16u);
  EXPECT_EQ(document()["render_glm_lightning_request_schema"].size(), 8u);
  EXPECT_EQ(document()["render_goes_satellite_request_schema"].size(), 14u);
  EXPECT_EQ(document()["sample_point_timeseries_request_schema"].size(), 12u);
  EXPECT_EQ(document()["version"].get<std::string>(), "0.5.10");
  EXPECT_EQ(document()["agent_api"].get<std::string>(), "corvane-agent-v1");
}

TEST(Capabilities, ProductCountsPerModel) {
  ASSERT_EQ(document()["models"].size(), 23u);
  const auto& hrrr = model("hrrr");
  EXPECT_EQ(document()["models"][0]["id"].get<std::string>(), "hrrr");
  EXPECT_EQ(hrrr["direct_recipes"].size(), 52u);
  EXPECT_EQ(hrrr["derived_recipes"].size(), 45u);
  // The light and heavy lists add up to the derived one: 29 + 16 = 45.
  EXPECT_EQ(hrrr["light_derived_recipes"].size(), 29u);
  EXPECT_EQ(hrrr["heavy_derived_recipes"].size(), 16u);
  EXPECT_EQ(hrrr["windowed_products"].size(), 49u);
  // Index 48 is the last of the 49, so this pins the end of the list.
  EXPECT_EQ(hrrr["windowed_products"][48].get<std::string>(), "2m_vpd_0_48h_range");
  EXPECT_EQ(model("aifs")["derived_recipes"].size(), 42u);
  // Compared with an empty array because a null would also have size 0.
  EXPECT_EQ(model("href")["direct_recipes"], nlohmann::json::array());
  EXPECT_EQ(model("href")["derived_recipes"], nlohmann::json::array());
  // The light list keeps its 29 entries although derived_recipes is empty for this model.
  EXPECT_EQ(model("href")["light_derived_recipes"].size(), 29u);
  EXPECT_EQ(model("rtma")["direct_recipes"].size(), 16u);
  EXPECT_EQ(model("urma")["derived_recipes"].size(), 0u);
  EXPECT_EQ(model("gfs")["windowed_products"], nlohmann::json::array({"qpf_total"}));
  EXPECT_EQ(model("wrf")["windowed_products"], nlohmann::json::array());
  for (const auto& m : document()["models"]) {
    EXPECT_EQ(m["default_render_product"].get<std::string>(), "2m_temperature_10m_winds") << m["id"];
  }
}

TEST(Capabilities, DomainCountFollowsTheCatalogueAndTextIsStable) {
  EXPECT_EQ(document()["domains"]["count"].get<std::size_t>(), built_in_named_geometry_catalog().size());
  // Two fresh calls, since document() parses the text just once and could not show a difference
  // between calls.
  EXPECT_EQ(agent_capabilities_json(), agent_capabilities_json());
  const std::string text = agent_capabilities_json();
  // No space or newline may surround the object.
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
}

}  // namespace
}  // namespace corvane_products
