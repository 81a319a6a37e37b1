/*
 * Holds one constant row of settings per model and hands rows out by reference. A lookup is a
 * plain array access with the model's enum value as the index, so the order of the rows carries
 * meaning. That order is checked while compiling, which is why the lookup needs no search and has
 * no "not found" result. The table is never written after that, so threads can read it together
 * without locks.
 */
#include "products/runtime/model_facts.hpp"

#include <array>
#include <cstddef>

namespace corvane_products {
namespace {

using M = corvane_core::ModelId;
using A = SharedSourceArea;
using S = SurfaceDecodeFields;
using P = PressureDecodeFields;

// clang-format off
constexpr std::array<ModelFacts, corvane_core::kModelCount> kFacts = {{
    // model            qpf total shared area     surface              pressure              derived   ratios   apcp fallback through
    {M::Hrrr,           false,    A::Conus,       S::Hrrr,             P::Hrrr,              true,     true,    kEveryHour},
    {M::HrrrAk,         true,     A::Alaska,      S::Hrrr,             P::Hrrr,              true,     true,    kEveryHour},
    {M::Gfs,            true,     A::Global,      S::HrrrWithMoisture, P::RelativeHumidity,  true,     true,    120},
    {M::Gdas,           true,     A::Global,      S::HrrrWithMoisture, P::RelativeHumidity,  true,     true,    120},
    {M::Gefs,           true,     A::Global,      S::HrrrWithMoisture, P::RelativeHumidity,  true,     true,    std::nullopt},
    {M::Aigfs,          true,     A::Global,      S::HrrrWithMoisture, P::RelativeHumidity,  true,     true,    120},
    {M::Aigefs,         true,     A::Global,      S::HrrrWithMoisture, P::RelativeHumidity,  true,     true,    std::nullopt},
    {M::Hgefs,          false,    A::FirstDomain, S::None,             P::None,              true,     true,    std::nullopt},
    {M::EcmwfOpenData,  false,    A::Global,      S::None,             P::None,              true,     true,    std::nullopt},
    {M::Aifs,           false,    A::Global,      S::None,             P::None,              true,     false,   std::nullopt},
    {M::Rap,            true,     A::Conus,       S::HrrrWithMoisture, P::None,              true,     true,    kEveryHour},
    {M::Nam,            true,     A::Conus,       S::HrrrWithMoisture, P::RelativeHumidity,  true,     true,    std::nullopt},
    {M::Hiresw,         true,     A::Conus,       S::HrrrWithMoisture, P::RelativeHumidity,  true,     true,    std::nullopt},
    {M::Href,           false,    A::FirstDomain, S::None,             P::None,              false,    true,    std::nullopt},
    {M::Sref,           true,     A::FirstDomain, S::HrrrWithMoisture, P::RelativeHumidity,  true,     true,    std::nullopt},
    {M::Rtma,           false,    A::FirstDomain, S::HrrrWithMoisture, P::None,              false,    true,    std::nullopt},
    {M::Urma,           false,    A::FirstDomain, S::HrrrWithMoisture, P::None,              false,    true,    std::nullopt},
    {M::Nbm,            true,     A::Conus,       S::HrrrWithMoisture, P::None,              false,    true,    std::nullopt},
    {M::RrfsA,          true,     A::Conus,       S::HrrrWithMoisture, P::Rrfs,              true,     true,    std::nullopt},
    {M::RrfsPublic,     false,    A::Conus,       S::None,             P::None,              true,     true,    std::nullopt},
    {M::Refs,           false,    A::FirstDomain, S::None,             P::None,              false,    true,    std::nullopt},
    {M::RrfsFireWx,     false,    A::Conus,       S::None,             P::None,              true,     true,    std::nullopt},
    {M::WrfGdex,        false,    A::FirstDomain, S::None,             P::None,              true,     true,    std::nullopt},
}};
// clang-format on

constexpr bool rows_in_model_order() {
  // Compares the model named in a row with the row's position. Two swapped rows fail at the first
  // of them, and so does a row left out in the middle, since the rows after it move up by one.
  for (std::size_t i = 0; i < kFacts.size(); ++i) {
    if (static_cast<std::size_t>(kFacts[i].model) != i) return false;
  }
  return true;
}
// Without this check a misplaced row would compile and give one model the settings of another.
static_assert(rows_in_model_order(), "one row per model, in ModelId order");

}  // namespace

const ModelFacts& model_facts(corvane_core::ModelId model) {
  // There is no bounds check: the value has to be one of the enumerated models, not a number cast
  // from outside. The reference points into static storage and stays valid for the whole run.
  return kFacts[static_cast<std::size_t>(model)];
}

std::span<const ModelFacts> all_model_facts() {
  // The span views the same static table, so the position of a row in it equals the model's enum
  // value.
  return kFacts;
}

}  // namespace corvane_products
