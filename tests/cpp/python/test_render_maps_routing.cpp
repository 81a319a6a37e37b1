// Routing of render-maps product lists into lanes, with a small fake catalogue (so the rules, not
// the real catalogue's contents, are under test) and with the built-in one where it matters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "products/capabilities.hpp"
#include "products/catalogue/product_catalogue.hpp"
#include "products/derived/derived_catalogue.hpp"
#include "products/hour/non_ecape.hpp"
#include "products/windowed/windowed_catalogue.hpp"
#include "python/render_maps_routing.hpp"

namespace corvane_python {
namespace {

using corvane_core::ModelId;
using corvane_products::windowed::all_windowed_products;
using P = HrrrWindowedProduct;
using Strings = std::vector<std::string>;

// Direct: two recipes everywhere, one shared with the derived catalogue; derived: none for href.
RoutingCatalogue fake_catalogue(std::vector<std::string>* checked_direct = nullptr) {
  RoutingCatalogue c;
  // "both" sits in the direct and the derived list so that lookup order shows: a free name found
  // in both must land in the direct lane.
  c.direct_slugs = [](ModelId) { return Strings{"500mb_height_winds", "sbcape_direct_twin", "both"}; };
  c.derived_slugs = [](ModelId model) {
    // The empty list for href makes "sbcape" an unknown product there, which the refusal cases
    // rely on, while hrrr still places it in the derived lane.
    return model == ModelId::Href ? Strings{} : Strings{"sbcape", "sbecape", "mlecape", "both"};
  };
  // Two spellings of one heavy recipe are accepted because explicit lists reach this test as the
  // caller wrote them, without being lower-cased first.
  c.is_heavy_derived = [](std::string_view name) {
    return name == "sbecape" || name == "SBECAPE" || name == "mlecape";
  };
  // The pointer is captured by value, so the caller's vector must outlive the catalogue. Each call
  // overwrites it, which leaves the list of the latest check to inspect.
  c.check_direct = [checked_direct](ModelId, const Strings& slugs,
                                    const std::map<std::string, std::string>&) -> std::optional<std::string> {
    if (checked_direct) *checked_direct = slugs;
    return std::nullopt;
  };
  // Returning no message means accepted. With both checks passing, cases can use slugs such as
  // "not-a-recipe" and see how routing sorts them without planning getting in the way.
  c.check_derived = [](const Strings&) -> std::optional<std::string> { return std::nullopt; };
  return c;
}

// An absent list and an empty one are different inputs, so each is optional. Cases name just the
// lists they need and leave the others absent.
struct Lists {
  std::optional<Strings> products, direct, derived, windowed;
};

// Copies the four lists and leaves the rest of the request at its defaults, so a case's outcome
// depends on its lists and model alone.
RenderMapsRequestJson request_of(const Lists& lists) {
  RenderMapsRequestJson r;
  r.products = lists.products;
  r.direct_recipes = lists.direct;
  r.derived_recipes = lists.derived;
  r.windowed_products = lists.windowed;
  return r;
}

// The second string is the expected slug or, behind a '!', the expected error text. Refusals quote
// the normalised name and not the input: "QPF Total!" is reported as 'qpf_total!'.
TEST(WindowedNames, AliasesAndRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"td2m_day1_max", "2m_dewpoint_0_24h_max"},
      {"2m-dewpoint-0-24h-max", "2m_dewpoint_0_24h_max"},
      {"2m_dewpoint0_24_max", "2m_dewpoint_0_24h_max"},
      {"2m_temperature_2day_range", "2m_temp_0_48h_range"},  // the longer prefix is tried first
      {"diurnal_vpd_day2_min", "2m_vpd_24_48h_min"},
      {"Relative Humidity 2m 0_24h_min", "2m_rh_0_24h_min"},
      {"  QPF-Total ", "qpf_total"},
      {"uh_1h", "uh_2to5km_1h_max"},
      {"10m_wind_accum", "10m_wind_run_max"},
      {"wind10m_2day_max", "10m_wind_0_48h_max"},
      {"dtr_24_48h", "2m_temp_24_48h_range"},
      {"2m_temp", "!unsupported windowed product '2m_temp'"},
      {"2m_temp_", "!unsupported windowed product '2m_temp_'"},
      {"dewpoint_0_24h_max", "!unsupported windowed product 'dewpoint_0_24h_max'"},
      {"temp_0_24h_max", "!unsupported windowed product 'temp_0_24h_max'"},
      {"2m_temp__0_24h_max", "!unsupported windowed product '2m_temp__0_24h_max'"},
      {"QPF Total!", "!unsupported windowed product 'qpf_total!'"},
      {"qpftotal", "!unsupported windowed product 'qpftotal'"},
      {"", "!unsupported windowed product ''"},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_windowed_product(text);
    // The '!' is this table's own marker and is cut off by substr(1) before the comparison with
    // the real message.
    if (expected.starts_with('!')) {
      ASSERT_FALSE(parsed) << text;
      EXPECT_EQ(parsed.error().kind(), PyErrorKind::Value);
      EXPECT_EQ(parsed.error().message(), expected.substr(1));
    } else {
      ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
      EXPECT_EQ(corvane_products::windowed::slug(*parsed), expected) << text;
    }
  }
  // Round trip over the whole family: a product whose canonical slug did not parse back to itself
  // could be listed to users but not requested by that name.
  for (P product : all_windowed_products()) {
    auto parsed = parse_windowed_product(corvane_products::windowed::slug(product));
    ASSERT_TRUE(parsed) << corvane_products::windowed::slug(product);
    EXPECT_EQ(*parsed, product);
  }
}

// The expected value lists the lanes in the order direct, derived, heavy derived, windowed. The
// default product appears only when no list names anything; a single windowed entry is enough to
// suppress it.
TEST(Routing, Lanes) {
  struct Case {
    const char* name;
    ModelId model;
    Lists lists;
    RoutedRenderProducts expected;
  };
  // In "heavy split keeps spelling" the explicit SBECAPE and mlecape come first as written. The
  // free SBECAPE is then normalised to sbecape, which differs in bytes from SBECAPE and so is
  // added as a third entry, while sbcape stays in the light derived lane.
  const Case cases[] = {
      {"no lists: default product", ModelId::Gfs, {}, {{default_render_product(ModelId::Gfs)}, {}, {}, {}}},
      {"empty lists: default product",
       ModelId::Gfs,
       {Strings{}, Strings{}, Strings{}, Strings{}},
       {{default_render_product(ModelId::Gfs)}, {}, {}, {}}},
      {"windowed only: no default", ModelId::Hrrr, {.windowed = Strings{"qpf_6h"}}, {{}, {}, {}, {P::Qpf6h}}},
      {"products normalised, direct before derived",
       ModelId::Hrrr,
       {.products = Strings{" 500MB-Height-Winds", "both", "SBCAPE", "sbcape", "500mb_height_winds"}},
       {{"500mb_height_winds", "both"}, {"sbcape"}, {}, {}}},
      {"windowed from products deduplicated, explicit kept",
       ModelId::Hrrr,
       {.products = Strings{"2m_temp_0_24h_max", "tmax_0_24h"},
        .windowed = Strings{"qpf_total", "qpf_total"}},
       {{}, {}, {}, {P::QpfTotal, P::QpfTotal, P::Temp2m0to24hMax}}},
      {"explicit lists kept as given",
       ModelId::Gfs,
       {.direct = Strings{"X", "X"}, .derived = Strings{"not-a-recipe", "not-a-recipe"}},
       {{"X", "X"}, {"not-a-recipe"}, {}, {}}},
      {"heavy split keeps spelling",
       ModelId::Hrrr,
       {.products = Strings{"SBECAPE", "sbcape"}, .derived = Strings{"SBECAPE", "mlecape"}},
       {{}, {"sbcape"}, {"SBECAPE", "mlecape", "sbecape"}, {}}},
      {"heavy listed once",
       ModelId::Hrrr,
       {.products = Strings{"sbecape"}, .derived = Strings{"sbecape"}},
       {{}, {}, {"sbecape"}, {}}},
      {"gfs qpf_total allowed",
       ModelId::Gfs,
       {.windowed = Strings{"qpf_total"}},
       {{}, {}, {}, {P::QpfTotal}}},
  };
  // The lanes are compared one by one so that a failure names the lane as well as the case. The
  // ASSERT comes first because the lines after it dereference the result.
  for (const Case& c : cases) {
    auto routed = route_requested_products(c.model, request_of(c.lists), fake_catalogue());
    ASSERT_TRUE(routed) << c.name << ": " << routed.error().message();
    EXPECT_EQ(routed->direct_recipe_slugs, c.expected.direct_recipe_slugs) << c.name;
    EXPECT_EQ(routed->derived_recipe_slugs, c.expected.derived_recipe_slugs) << c.name;
    EXPECT_EQ(routed->heavy_derived_recipe_slugs, c.expected.heavy_derived_recipe_slugs) << c.name;
    EXPECT_EQ(routed->windowed_products, c.expected.windowed_products) << c.name;
  }
}

TEST(Routing, Refusals) {
  // This tail belongs to refusals by model. A name that does not parse as a windowed product gets
  // the shorter message without it, as the first case shows.
  const std::string gate =
      "; HRRR supports the full windowed family, while the v0.5 cross-model GRIB path supports "
      "qpf_total only";
  struct Case {
    ModelId model;
    Lists lists;
    std::string message;
  };
  // The two kinds of refusal quote differently. A windowed product refused for its model is named
  // by its canonical slug, so "uh-1h" is reported as uh_2to5km_1h_max, while an unknown free name
  // is quoted exactly as given, with the spaces and capitals of ' Fire-WX '.
  const Case cases[] = {
      {ModelId::Hrrr,
       {.windowed = Strings{"qpf_total", "2m_temp"}},
       "unsupported windowed product '2m_temp'"},
      {ModelId::Gfs,
       {.windowed = Strings{"qpf_total", "qpf_6h"}},
       "windowed product 'qpf_6h' is not supported for model gfs" + gate},
      {ModelId::Aifs,
       {.windowed = Strings{"qpf_total"}},
       "windowed product 'qpf_total' is not supported for model aifs" + gate},
      {ModelId::Gfs,
       {.products = Strings{"qpf_total", "uh-1h"}},
       "windowed product 'uh_2to5km_1h_max' is not supported for model gfs" + gate},
      {ModelId::Href,
       {.products = Strings{"sbcape"}},
       "unknown or unsupported product 'sbcape' for model href"},
      {ModelId::Hrrr,
       {.products = Strings{"500mb_height_winds", " Fire-WX "}},
       "unknown or unsupported product ' Fire-WX ' for model hrrr"},
  };
  for (const Case& c : cases) {
    auto routed = route_requested_products(c.model, request_of(c.lists), fake_catalogue());
    ASSERT_FALSE(routed) << c.message;
    EXPECT_EQ(routed.error().kind(), PyErrorKind::Value);
    EXPECT_EQ(routed.error().message(), c.message);
  }
}

// What routing lets through the windowed lane is what the capabilities document offers, model by model.
TEST(Routing, WindowedOfferAgreesWithTheCapabilitiesDocument) {
  // The index is cast straight to ModelId, so the enumerators must run from zero to kModelCount -
  // 1 without gaps for the loop to visit real models.
  for (std::size_t m = 0; m < corvane_core::kModelCount; ++m) {
    const auto model = static_cast<ModelId>(m);
    const auto offered = corvane_products::windowed_products_for_model(model);
    // These two names tell the levels of support apart: hrrr takes both, gfs takes qpf_total but
    // not qpf_6h, and aifs does not take even qpf_total.
    for (const std::string product : {"qpf_total", "qpf_6h"}) {
      auto routed =
          route_requested_products(model, request_of({.windowed = Strings{product}}), fake_catalogue());
      const bool listed = std::ranges::find(offered, product) != offered.end();
      EXPECT_EQ(routed.has_value(), listed) << corvane_core::slug(model) << " " << product;
    }
  }
}

TEST(Routing, HrrrHourlyPrecipitationMovesToTheWindowedLaneBeforeTheDirectCheck) {
  // Filled by the fake direct check, so the test sees the list at the moment of checking and not
  // only the final result.
  Strings checked;
  auto routed = route_requested_products(
      ModelId::Hrrr, request_of({.direct = Strings{"1h_qpf", "500mb_height_winds", "1H-QPF"}}),
      fake_catalogue(&checked));
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_EQ(routed->direct_recipe_slugs, Strings{"500mb_height_winds"});
  // Both spellings, "1h_qpf" and "1H-QPF", become the same product and are entered once, unlike
  // duplicates in an explicit windowed list, which are kept.
  EXPECT_EQ(routed->windowed_products, std::vector<P>{P::Qpf1h});
  // The moved names must be gone before the check runs; otherwise the direct planner would be
  // asked to judge a recipe that the windowed lane is going to draw.
  EXPECT_EQ(checked, Strings{"500mb_height_winds"});

  // Other models keep it in the direct lane, where their planner judges it.
  checked.clear();
  routed = route_requested_products(ModelId::Gfs, request_of({.direct = Strings{"1h_qpf"}}),
                                    fake_catalogue(&checked));
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->direct_recipe_slugs, Strings{"1h_qpf"});
  EXPECT_EQ(checked, Strings{"1h_qpf"});
}

// One catalogue places a name: the Python routing of the free list and of the direct list, and the
// hour runner's sorting of the direct list, all land it where the catalogue says, model by model.
TEST(Routing, EveryNameLandsWhereTheCatalogueSays) {
  namespace cat = corvane_products::catalogue;
  using cat::ProductLane;
  const ModelId models[] = {ModelId::Hrrr, ModelId::Gfs, ModelId::Href, ModelId::Aifs};

  // The hand-picked names cover unknown, empty, aliased and oddly spelled input; the loops below
  // add whole tables. No expected lanes are written here, since the catalogue itself supplies the
  // answer for each name and model.
  Strings names = {"no_such_product", "",           "1h_qpf",        "1H-QPF", "qpf1h",
                   "QPF Total",       "tmax_0_24h", "td2m_day1_max", "uh_1h",  "500mb_vorticity_height_winds",
                   "Fire-WX",         "SBECAPE"};
  for (const auto& row : corvane_products::spec::legacy_alias_table()) {
    names.emplace_back(row.legacy_slug);
    names.emplace_back(row.canonical_slug);
  }
  for (P product : all_windowed_products()) names.emplace_back(corvane_products::windowed::slug(product));
  for (const auto recipe : corvane_products::derived::all_derived_recipes())
    names.emplace_back(corvane_products::derived::slug(recipe));

  // Compares the whole list of the lane with a single entry, so a duplicate or a changed spelling
  // there also fails.
  const auto lists_hold = [](const RoutedRenderProducts& routed, const cat::LanedProduct& product) {
    switch (product.lane) {
      case ProductLane::Direct:
        return routed.direct_recipe_slugs == Strings{product.id};
      case ProductLane::Derived:
        // The catalogue knows a single derived lane, while routing splits it into light and heavy,
        // so a match in either list counts.
        return routed.derived_recipe_slugs == Strings{product.id} ||
               routed.heavy_derived_recipe_slugs == Strings{product.id};
      case ProductLane::Windowed:
        // A product in the windowed lane must carry its enum value, because it is dereferenced
        // here. The slug comparison also ties the id to that value.
        return routed.windowed_products == std::vector<P>{*product.windowed} &&
               corvane_products::windowed::slug(*product.windowed) == product.id;
    }
    return false;
  };

  for (const ModelId model : models) {
    // The offer depends on the model alone, so it is built once and reused for all the names.
    const cat::ModelOffer offer = cat::model_offer(model);
    for (const std::string& name : names) {
      const std::string where = std::string(corvane_core::slug(model)) + " '" + name + "'";
      // The free list: placed by the model's offers, refused when unknown or not drawn for the model.
      const auto placed = cat::product_named(offer, name);
      auto routed = route_requested_products(model, request_of({.products = Strings{name}}));
      // Being placed is not enough. "qpf1h" has a windowed place for gfs too, but gfs does not
      // draw it, so routing must refuse it. The lane test comes first because placed->windowed may
      // only be read for a windowed product.
      const bool drawn = placed && (placed->lane != ProductLane::Windowed ||
                                    cat::windowed_offered(model, *placed->windowed));
      ASSERT_EQ(routed.has_value(), drawn) << where;
      if (routed) {
        EXPECT_TRUE(lists_hold(*routed, *placed)) << where;
      }

      // The direct list: the Python routing and the hour runner move the same names to the same lane.
      const cat::LanedProduct direct = cat::direct_recipe_lane(model, name);
      auto explicit_routed =
          route_requested_products(model, request_of({.direct = Strings{name}}), fake_catalogue());
      ASSERT_TRUE(explicit_routed) << where;
      EXPECT_TRUE(lists_hold(*explicit_routed, direct)) << where;
      corvane_products::non_ecape::NonEcapeMultiDomainRequest hour;
      hour.model = model;
      hour.direct_recipe_slugs = {name};
      // The hour runner sorts the same one-name list by its own path. If the two disagreed, a
      // recipe could be drawn in different lanes depending on which entry point was used.
      const auto sorted = corvane_products::non_ecape::sort_requested_products(hour);
      EXPECT_EQ(sorted.direct_recipe_slugs, explicit_routed->direct_recipe_slugs) << where;
      EXPECT_EQ(sorted.windowed_products, explicit_routed->windowed_products) << where;
    }
  }

  // What the table must show, spelled out: hrrr's hourly precipitation recipe is its windowed
  // qpf_1h (in any spelling the recipe table accepts) and stays a direct recipe elsewhere; the free
  // list knows it only by the windowed names; a name no lane knows is nothing.
  const cat::LanedProduct qpf_1h{ProductLane::Windowed, "qpf_1h", P::Qpf1h};
  EXPECT_EQ(cat::direct_recipe_lane(ModelId::Hrrr, "1h_qpf"), qpf_1h);
  EXPECT_EQ(cat::direct_recipe_lane(ModelId::Hrrr, "1H-QPF"), qpf_1h);
  EXPECT_EQ(cat::direct_recipe_lane(ModelId::Gfs, "1h_qpf"),
            (cat::LanedProduct{ProductLane::Direct, "1h_qpf", {}}));
  // The same name that the direct list moves to qpf_1h is unknown in the free list, even for hrrr.
  EXPECT_EQ(cat::product_named(cat::model_offer(ModelId::Hrrr), "1h_qpf"), std::nullopt);
  EXPECT_EQ(cat::product_named(cat::model_offer(ModelId::Hrrr), "qpf1h"), qpf_1h);
  // The catalogue places the name for gfs although gfs cannot draw it; refusing it is the job of
  // the routing step.
  EXPECT_EQ(cat::product_named(cat::model_offer(ModelId::Gfs), " QPF-1h "), qpf_1h);
  EXPECT_EQ(cat::product_named(cat::model_offer(ModelId::Hrrr), "no_such_product"), std::nullopt);
  EXPECT_EQ(cat::product_named(cat::model_offer(ModelId::Hrrr), " 500MB-Height-Winds"),
            (cat::LanedProduct{ProductLane::Direct, "500mb_height_winds", {}}));
  EXPECT_EQ(cat::product_named(cat::model_offer(ModelId::Hrrr), "SBCAPE"),
            (cat::LanedProduct{ProductLane::Derived, "sbcape", {}}));
  // The name found for hrrr just above is nothing for href, because placement goes by the model's
  // own offer.
  EXPECT_EQ(cat::product_named(cat::model_offer(ModelId::Href), "sbcape"), std::nullopt);
}

TEST(Routing, BuiltInCataloguePlansExplicitSlugs) {
  struct Case {
    ModelId model;
    Lists lists;
    std::string message;  // empty: accepted
  };
  // The first "1h_qpf" trap is that hrrr accepts it because it leaves the direct lane before
  // planning. The derived refusal shows the name twice, once as a prefix and once inside the
  // recipe parser's message.
  const Case cases[] = {
      {ModelId::Hrrr, {.direct = Strings{"no_such_recipe"}}, "unknown recipe 'no_such_recipe'"},
      {ModelId::Hrrr, {.direct = Strings{"1h_qpf"}}, ""},
      {ModelId::Gfs, {.direct = Strings{"500mb_height_winds"}}, ""},
      {ModelId::Hrrr, {.derived = Strings{"sb cape"}}, "sb cape: unsupported derived recipe 'sb cape'"},
      {ModelId::Hrrr, {.derived = Strings{"Fire-WX", "SBECAPE"}}, ""},
  };
  for (const Case& c : cases) {
    // Without a third argument the built-in catalogue is used, so these explicit slugs meet the
    // real planning checks.
    auto routed = route_requested_products(c.model, request_of(c.lists));
    if (c.message.empty()) {
      EXPECT_TRUE(routed) << routed.error().message();
    } else {
      ASSERT_FALSE(routed) << c.message;
      EXPECT_EQ(routed.error().kind(), PyErrorKind::Value);
      EXPECT_EQ(routed.error().message(), c.message);
    }
  }
  auto unsupported =
      route_requested_products(ModelId::Href, request_of({.direct = Strings{"500mb_height_winds"}}));
  ASSERT_FALSE(unsupported);
  // Only the start is compared, which leaves the reason after the colon free to change with the
  // recipe's requirements.
  EXPECT_THAT(unsupported.error().message(),
              testing::StartsWith("plot recipe '500mb_height_winds' is not supported for href: "));

  // The built-in heavy test accepts aliases and any case.
  auto heavy =
      route_requested_products(ModelId::Hrrr, request_of({.derived = Strings{"MLECAPE", "Fire-WX"}}));
  ASSERT_TRUE(heavy);
  // The heavy test ignores case but does not rewrite the slug, so MLECAPE keeps its capitals in
  // the heavy lane.
  EXPECT_EQ(heavy->heavy_derived_recipe_slugs, Strings{"MLECAPE"});
  EXPECT_EQ(heavy->derived_recipe_slugs, Strings{"Fire-WX"});
}

TEST(Routing, DefaultProductPerModel) {
  EXPECT_EQ(default_render_product(ModelId::Hrrr), "2m_temperature_10m_winds");
  // A model without a default would leave a request with no lists with nothing to draw, so each
  // one must name something.
  for (ModelId model : corvane_core::all_models()) {
    EXPECT_FALSE(default_render_product(model).empty());
  }
}

// Comparison is exact, so "A" and "a " are new entries and only the repeated "a" is dropped.
// Callers that want spellings merged must normalise before pushing.
TEST(Routing, PushUniqueComparesBytes) {
  Strings list;
  push_unique(list, "a");
  push_unique(list, "A");
  push_unique(list, "a");
  push_unique(list, "a ");
  EXPECT_EQ(list, (Strings{"a", "A", "a "}));
}

}  // namespace
}  // namespace corvane_python
